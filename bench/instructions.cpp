#include "instructions.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <vector>

#include "child.hpp"

namespace keytick::bench {
namespace {

// The two lengths of a program's runs, in ticks at 10 ms.
constexpr int kShortTicks = 100;
constexpr int kLongTicks = 300;
constexpr double kTarget = 300;

// valgrind's path from PATH, or "" where it is not installed.
std::string findValgrind() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/valgrind";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

struct Count {
  int64_t lines = 0;         // tick lines
  int64_t instructions = 0;  // callgrind's total, every thread
};

// The total callgrind wrote to path ("totals:" or "summary:"), -1 without one.
int64_t readTotal(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return -1;
  char line[512];
  int64_t total = -1;
  while (std::fgets(line, sizeof line, file)) {
    long long n;
    if (std::sscanf(line, "totals: %lld", &n) == 1 || std::sscanf(line, "summary: %lld", &n) == 1)
      total = n;
  }
  std::fclose(file);
  return total;
}

// Runs command under callgrind until it has written ticks lines, then interrupts it.
Count countRun(const std::string& valgrind, std::vector<std::string> command,
               std::vector<std::string> env, int ticks) {
  char dir[] = "/tmp/keytick-bench-callgrind-XXXXXX";
  if (!mkdtemp(dir)) die("mkdtemp");
  std::string out = std::string(dir) + "/callgrind.out", log = std::string(dir) + "/log";
  std::vector<std::string> argv = {valgrind, "--tool=callgrind", "--callgrind-out-file=" + out,
                                   "--log-file=" + log};
  argv.insert(argv.end(), command.begin(), command.end());
  int fd = -1;
  pid_t pid = spawnWithStderrPipe(argv, std::move(env), &fd);
  Count count;
  bool interrupted = false;
  bool tickLine = true;
  char chunk[512];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (c == '\n') {
        // A tick's line holds the characters of the held keys only; a report has words.
        if (tickLine) ++count.lines;
        tickLine = true;
      } else if (c == ' ') {
        tickLine = false;
      }
    }
    if (!interrupted && count.lines >= ticks) {
      kill(pid, SIGINT);
      interrupted = true;
    }
  }
  close(fd);
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  count.instructions = readTotal(out);
  unlink(out.c_str());
  unlink(log.c_str());
  rmdir(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || count.instructions < 0)
    throw std::runtime_error("callgrind run of " + command[0] + " failed");
  return count;
}

ProgramInstructions measureProgram(const std::string& valgrind,
                                   const std::vector<std::string>& command,
                                   const std::vector<std::string>& env) {
  Count a = countRun(valgrind, command, env, kShortTicks);
  Count b = countRun(valgrind, command, env, kLongTicks);
  ProgramInstructions p;
  if (b.lines <= a.lines) throw std::runtime_error("callgrind runs of equal length");
  p.perTick =
      static_cast<double>(b.instructions - a.instructions) / static_cast<double>(b.lines - a.lines);
  p.outsideTicks = static_cast<double>(a.instructions) - p.perTick * static_cast<double>(a.lines);
  return p;
}

}  // namespace

Instructions measureInstructions(const std::string& keytick, const std::string& reference) {
  Instructions i;
  std::string valgrind = findValgrind();
  if (valgrind.empty()) {
    i.why = "valgrind is not installed (package valgrind)";
    return i;
  }
  // Both programs at once, each its two runs in turn: the counts do not depend on the load.
  auto keytickRuns = std::async(std::launch::async, [&] {
    return measureProgram(valgrind, {keytick},
                          {"MAIN_INTERVAL_DURATION=10ms", "INPUT_RANDOM_SEED=1"});
  });
  try {
    i.reference = measureProgram(valgrind, {reference, "10000000", "1"}, {});
    i.keytick = keytickRuns.get();
    i.measured = true;
  } catch (const std::exception& e) {
    if (keytickRuns.valid()) keytickRuns.wait();
    i.why = e.what();
  }
  return i;
}

void printInstructions(const Instructions& i) {
  if (!i.measured) {
    std::printf("instructions per tick not counted: %s\n", i.why.c_str());
    return;
  }
  std::printf("user-space instructions (callgrind, %d and %d ticks at 10ms)\n", kShortTicks,
              kLongTicks);
  std::printf("%-9s %10s %14s\n", "program", "per tick", "outside ticks");
  std::printf("%-9s %10.0f %14.0f\n", "keytick", i.keytick.perTick, i.keytick.outsideTicks);
  std::printf("%-9s %10.0f %14.0f\n", "reference", i.reference.perTick, i.reference.outsideTicks);
  std::printf("%-9s %10s %14s\n", "ratio", ratio(i.keytick.perTick, i.reference.perTick).c_str(),
              ratio(i.keytick.outsideTicks, i.reference.outsideTicks).c_str());
}

Target instructionsTarget(const Instructions& i) {
  char text[160];
  std::snprintf(text, sizeof text, "instructions/tick %.0f <= %.0f (reference %.0f)",
                i.keytick.perTick, kTarget, i.reference.perTick);
  return target(text, i.keytick.perTick <= kTarget, i.measured);
}

}  // namespace keytick::bench
