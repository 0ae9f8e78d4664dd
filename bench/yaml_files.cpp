#include "yaml_files.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "child.hpp"

namespace keytick::bench {
namespace {

constexpr int kRounds = 7;
constexpr int64_t kHangNs = 120'000'000'000;

// Ten megabytes of the densest entries there are, one short line each, 26 keys over and over.
std::string weightsFile() {
  std::string yaml;
  yaml.reserve(10'500'000);
  for (int i = 0; yaml.size() < 10'000'000; ++i) {
    yaml += static_cast<char>('a' + i % 26);
    yaml += ": " + std::to_string(i % 1000) + "\n";
  }
  return yaml;
}

struct Run {
  double seconds = 0;  // from the spawn to the first line on standard error
  double cpu = 0;      // user and system seconds, start to stop
  long peakKib = 0;    // VmHWM once the first line came
};

// Starts the program, waits for its first line, reads its peak memory, stops it with SIGINT
// and waits for its clean exit.
Run runOnce(std::vector<std::string> argv, std::vector<std::string> env) {
  int fd = -1;
  int64_t start = nowNs();
  pid_t pid = spawnWithStderrPipe(argv, std::move(env), &fd);
  std::string text;
  bool line = false;
  while (!line) {
    pollfd p{fd, POLLIN, 0};
    int64_t leftMs = (start + kHangNs - nowNs()) / 1'000'000;
    int ready = leftMs > 0 ? poll(&p, 1, static_cast<int>(leftMs)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char chunk[256];
    ssize_t n = ready > 0 ? read(fd, chunk, sizeof chunk) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    line = text.find('\n') != std::string::npos;
  }
  Run run;
  run.seconds = static_cast<double>(nowNs() - start) / 1e9;
  if (line) run.peakKib = peakResidentKib(pid);
  kill(pid, line ? SIGINT : SIGKILL);
  // Whatever else it writes until it ends.
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno != EINTR) break;
  }
  close(fd);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4");
  }
  if (!line || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " did not print a line and stop cleanly: " + text);
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

YamlRuns summarise(const std::vector<Run>& runs) {
  auto median = [&](double Run::*field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  YamlRuns y;
  y.median = median(&Run::seconds);
  y.cpu = median(&Run::cpu);
  y.fastest = runs[0].seconds;
  for (const Run& r : runs) {
    y.fastest = std::min(y.fastest, r.seconds);
    y.peakKib = std::max(y.peakKib, r.peakKib);
  }
  return y;
}

std::string ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fms", seconds * 1e3);
  return text;
}

std::string megabytes(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fMB", static_cast<double>(bytes) / 1e6);
  return text;
}

long allowedKib(const YamlFiles& y) { return static_cast<long>(2 * y.bytes / 1024) + 4096; }

}  // namespace

YamlFiles measureYamlFiles(const std::string& keytick, const std::string& reference) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/keytick-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) die("mkdtemp " + dir);
  std::string path = dir + "/weights.yaml";
  YamlFiles y;
  y.rounds = kRounds;
  std::vector<Run> keytickRuns, referenceRuns;
  try {
    {
      std::string yaml = weightsFile();
      y.bytes = yaml.size();
      FILE* file = std::fopen(path.c_str(), "wb");
      if (!file) die("open " + path);
      bool written = std::fwrite(yaml.data(), 1, yaml.size(), file) == yaml.size();
      if (std::fclose(file) != 0 || !written) die("write " + path);
    }
    // In turns, the order swapped every round, so that a slow spell of the machine falls on
    // both. A tick of 1 ms brings keytick's first line right after the file is read.
    auto runKeytick = [&] {
      keytickRuns.push_back(
          runOnce({keytick}, {"INPUT_RANDOM_WEIGHT_FILE=" + path, "MAIN_INTERVAL_DURATION=1ms"}));
    };
    auto runReference = [&] { referenceRuns.push_back(runOnce({reference, path}, {})); };
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        runKeytick();
        runReference();
      } else {
        runReference();
        runKeytick();
      }
    }
  } catch (...) {
    unlink(path.c_str());
    rmdir(dir.c_str());
    throw;
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
  y.keytick = summarise(keytickRuns);
  y.reference = summarise(referenceRuns);
  return y;
}

void printYamlFiles(const YamlFiles& y) {
  std::printf("%-9s %-9s %5s %11s %11s %11s %8s\n", "yaml", "program", "runs", "first line",
              "fastest", "cpu", "rss KiB");
  std::string file = megabytes(y.bytes);
  for (auto [name, r] : {std::pair{"keytick", &y.keytick}, {"reference", &y.reference}}) {
    std::printf("%-9s %-9s %5d %11s %11s %11s %8ld\n", file.c_str(), name, y.rounds,
                ms(r->median).c_str(), ms(r->fastest).c_str(), ms(r->cpu).c_str(), r->peakKib);
  }
  const YamlRuns &k = y.keytick, &r = y.reference;
  std::printf("%-9s %-9s %5s %11s %11s %11s %8s\n", file.c_str(), "ratio", "",
              ratio(k.median, r.median).c_str(), ratio(k.fastest, r.fastest).c_str(),
              ratio(k.cpu, r.cpu).c_str(),
              ratio(static_cast<double>(k.peakKib), static_cast<double>(r.peakKib)).c_str());
}

std::vector<Target> yamlFileTargets(const YamlFiles& y) {
  const YamlRuns &k = y.keytick, &r = y.reference;
  std::string file = megabytes(y.bytes);
  char text[160];
  std::snprintf(text, sizeof text,
                "%s weights file: first line after %s <= 1.3 times the reference's %s (%s)",
                file.c_str(), ms(k.median).c_str(), ms(r.median).c_str(),
                ratio(k.median, r.median).c_str());
  std::vector<Target> out;
  out.push_back(target(text, k.median <= 1.3 * r.median));
  std::snprintf(text, sizeof text,
                "%s weights file: peak resident memory %ld KiB <= twice the file + 4 MiB, %ld KiB",
                file.c_str(), k.peakKib, allowedKib(y));
  out.push_back(target(text, k.peakKib <= allowedKib(y)));
  return out;
}

}  // namespace keytick::bench
