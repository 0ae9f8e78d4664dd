#include "yaml_bench.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "spawn.hpp"

namespace keytick::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr auto kHang = std::chrono::seconds(120);

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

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

// Starts the program with standard error on a pipe, waits for its first line, reads its peak
// memory, stops it with SIGINT and waits for its clean exit.
Run runOnce(std::vector<std::string> argv, std::vector<std::string> env) {
  int stderrFd = -1;
  auto start = Clock::now();
  pid_t pid = spawnWithStderrPipe(argv, std::move(env), &stderrFd);
  Run run;
  std::string text;
  bool line = false;
  while (!line) {
    pollfd p{stderrFd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kHang - Clock::now());
    int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char chunk[256];
    ssize_t n = ready > 0 ? read(stderrFd, chunk, sizeof chunk) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    line = text.find('\n') != std::string::npos;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (line) run.peakKib = peakResidentKib(pid);
  kill(pid, line ? SIGINT : SIGKILL);
  // Whatever else it writes until it ends.
  char chunk[4096];
  for (ssize_t n; (n = read(stderrFd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno != EINTR) break;
  }
  close(stderrFd);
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

struct Figures {
  double median = 0, min = 0, cpu = 0;  // seconds; cpu is the median
  long peakKib = 0;                     // the highest of all runs
};

Figures summarise(std::vector<Run> runs) {
  Figures f;
  auto median = [&](auto field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  f.median = median(&Run::seconds);
  f.cpu = median(&Run::cpu);
  f.min = std::min_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
            return a.seconds < b.seconds;
          })->seconds;
  for (const Run& r : runs) f.peakKib = std::max(f.peakKib, r.peakKib);
  return f;
}

std::string ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fms", seconds * 1e3);
  return text;
}

}  // namespace

std::vector<Verdict> benchYamlFiles(const std::string& keytick, const std::string& reference,
                                    bool csv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/keytick-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) die("mkdtemp " + dir);
  std::string path = dir + "/weights.yaml";
  size_t size = 0;
  {
    std::string yaml = weightsFile();
    size = yaml.size();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(yaml.data(), 1, size, file) != size || std::fclose(file) != 0)
      die("write " + path);
  }

  // In turns, the order swapped every round, so that a slow spell of the machine falls on both.
  // A tick of 1 ms brings keytick's first line right after the file is read.
  std::vector<Run> keytickRuns, referenceRuns;
  try {
    for (int round = 0; round < kRounds; ++round) {
      auto runKeytick = [&] {
        keytickRuns.push_back(
            runOnce({keytick}, {"INPUT_RANDOM_WEIGHT_FILE=" + path, "MAIN_INTERVAL_DURATION=1ms"}));
      };
      auto runReference = [&] { referenceRuns.push_back(runOnce({reference, path}, {})); };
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

  Figures k = summarise(keytickRuns), r = summarise(referenceRuns);
  if (csv) {
    std::printf(
        "\nfile_bytes,program,runs,first_line_median_ns,first_line_min_ns,cpu_median_ns,"
        "max_rss_kib\n");
    for (auto [name, f] : {std::pair{"keytick", &k}, {"reference", &r}}) {
      std::printf("%zu,%s,%d,%.0f,%.0f,%.0f,%ld\n", size, name, kRounds, f->median * 1e9,
                  f->min * 1e9, f->cpu * 1e9, f->peakKib);
    }
    return {};
  }

  std::printf("\n%-9s %-9s %5s %11s %11s %11s %8s\n", "yaml", "program", "runs", "first line",
              "fastest", "cpu", "rss KiB");
  char file[16];
  std::snprintf(file, sizeof file, "%.1fMB", static_cast<double>(size) / 1e6);
  for (auto [name, f] : {std::pair{"keytick", &k}, {"reference", &r}}) {
    std::printf("%-9s %-9s %5d %11s %11s %11s %8ld\n", file, name, kRounds, ms(f->median).c_str(),
                ms(f->min).c_str(), ms(f->cpu).c_str(), f->peakKib);
  }
  std::printf("%-9s %-9s %5s %11.2f %11.2f %11.2f %8.2f\n", file, "ratio", "", k.median / r.median,
              k.min / r.min, k.cpu / r.cpu,
              static_cast<double>(k.peakKib) / static_cast<double>(r.peakKib));

  std::vector<Verdict> out;
  char text[160];
  std::snprintf(text, sizeof text,
                "%s weights file: first line after %s <= 1.3 times the reference's %s (%.2f)", file,
                ms(k.median).c_str(), ms(r.median).c_str(), k.median / r.median);
  out.push_back({text, k.median <= 1.3 * r.median});
  long allowedKib = static_cast<long>(2 * size / 1024) + 4096;
  std::snprintf(text, sizeof text,
                "%s weights file: peak resident memory %ld KiB <= twice the file + 4 MiB, %ld KiB",
                file, k.peakKib, allowedKib);
  out.push_back({text, k.peakKib <= allowedKib});
  return out;
}

}  // namespace keytick::bench
