// Runs keytick and the reference tick loop side by side at several intervals and compares them:
// how late each line arrives against the fixed schedule, CPU time per tick, peak resident
// memory and lines per second; then keytick's start with a large weights file beside libyaml
// alone (yaml_bench.cpp).
// Usage: keytick_bench [--csv] [--seconds S] [--keytick PATH] [--reference-slack NS] [--dump DIR]
//   --csv                CSV instead of the table and the targets
//   --seconds S          every run S seconds long instead of each interval's own length
//   --keytick PATH       another keytick binary, to compare builds
//   --reference-slack NS the reference's timer slack: 1 ns as keytick's by default, 0 for the
//                        kernel's default
//   --dump DIR           the arrival times (monotonic ns, one a line) in
//                        DIR/<program>-<interval>.txt
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "schedule.hpp"
#include "spawn.hpp"
#include "yaml_bench.hpp"

extern char** environ;

namespace keytick::bench {
namespace {

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Interval {
  const char* text;  // as MAIN_INTERVAL_DURATION
  int64_t ns;
  double seconds;  // length of the run
};

// Long enough for a p99 from thousands of lines at 1 ms, short enough for a minute in all.
constexpr Interval kIntervals[] = {
    {"50ms", 50'000'000, 4},
    {"5ms", 5'000'000, 3},
    {"1ms", 1'000'000, 5},
    {"1us", 1'000, 2},
};

// One child with standard error on a pipe that a thread of ours reads, stamping each line
// with the time its read returned.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env) {
    pid_ = spawnWithStderrPipe(std::move(argv), std::move(env), &fd_);
    reader_ = std::thread([this] { read(); });
  }

  ~Child() {
    if (reader_.joinable()) {
      kill(pid_, SIGKILL);
      reader_.join();
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // The peak resident memory so far of the program itself.
  void samplePeak() { peakKib_ = peakResidentKib(pid_); }

  // A deadline the program is sleeping to right now, when its main thread sleeps in a
  // clock_nanosleep or a futex wait to an absolute time on the monotonic clock: read from the
  // arguments of the call in /proc/PID/syscall and the program's memory.
  std::optional<int64_t> sleepingDeadline() const {
    std::string before = blockedCall(), after;
    unsigned long nr = 0, arg[6] = {};
    if (std::sscanf(before.c_str(), "%lu %lx %lx %lx %lx %lx %lx", &nr, &arg[0], &arg[1], &arg[2],
                    &arg[3], &arg[4], &arg[5]) != 7)
      return std::nullopt;
    unsigned long at = 0;
    if (nr == SYS_clock_nanosleep && arg[0] == CLOCK_MONOTONIC && arg[1] == TIMER_ABSTIME)
      at = arg[2];
    else if (nr == SYS_futex && (arg[1] & 0x7f) == 9 /* FUTEX_WAIT_BITSET */ &&
             (arg[1] & 256 /* FUTEX_CLOCK_REALTIME */) == 0)
      at = arg[3];
    if (at == 0) return std::nullopt;
    timespec ts{};
    std::string mem = "/proc/" + std::to_string(pid_) + "/mem";
    int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ssize_t n = pread(fd, &ts, sizeof ts, static_cast<off_t>(at));
    close(fd);
    // Still in the same call: the value read is the one it sleeps to.
    if (n != sizeof ts || blockedCall() != before) return std::nullopt;
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  void interrupt() const { kill(pid_, SIGINT); }

  // Waits for the end of standard error and of the process.
  void finish() {
    reader_.join();
    int status = 0;
    while (wait4(pid_, &status, 0, &usage_) < 0) {
      if (errno != EINTR) die("wait4");
    }
    status_ = status;
  }

  bool exitedCleanly() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  const std::vector<int64_t>& arrivals() const { return arrivals_; }
  const rusage& usage() const { return usage_; }
  long peakKib() const { return peakKib_; }

 private:
  std::string blockedCall() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return "";
    char line[512] = "";
    if (!std::fgets(line, sizeof line, file)) line[0] = 0;
    std::fclose(file);
    return line;
  }

  void read() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int64_t at = nowNs();
      for (ssize_t i = 0; i < n; ++i) {
        // A tick line holds key characters only; the closing log line has spaces.
        if (buffer[i] == ' ') tickLine_ = false;
        if (buffer[i] != '\n') continue;
        if (tickLine_) arrivals_.push_back(at);
        tickLine_ = true;
      }
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<int64_t> arrivals_;
  bool tickLine_ = true;
  rusage usage_{};
  int status_ = -1;
  long peakKib_ = 0;
};

struct Figures {
  int64_t lines = 0;
  int64_t missed = 0;
  int64_t median = 0, p99 = 0, max = 0;  // lateness, ns
  bool keptUp = false;                   // at most half the ticks missed: lateness means something
  bool readOrigin = false;  // the schedule read from the program, not fitted to its lines
  double cpuPerTick = 0;    // ns
  long maxRssKib = 0;
  double linesPerSecond = 0;
};

// One of the program's own tick deadlines, when it can be read: three deadlines seen while it
// sleeps, close to now and on one schedule.
std::optional<int64_t> readOrigin(const Child& child, int64_t interval) {
  std::vector<int64_t> seen;
  for (int attempt = 0; attempt < 400 && seen.size() < 3; ++attempt) {
    if (auto deadline = child.sleepingDeadline()) {
      int64_t now = nowNs();
      if (*deadline > now - interval && *deadline < now + 2 * interval) seen.push_back(*deadline);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (seen.size() < 3) return std::nullopt;
  for (int64_t d : seen)
    if ((d - seen[0]) % interval != 0) return std::nullopt;
  return seen[0];
}

Figures measure(const Child& child, int64_t interval, std::optional<int64_t> origin) {
  Figures f;
  const auto& a = child.arrivals();
  f.lines = static_cast<int64_t>(a.size());
  if (a.empty()) return f;
  f.readOrigin = origin.has_value();
  Schedule s = origin ? matchSchedule(a, interval, *origin) : fitSchedule(a, interval);
  f.missed = s.missed;
  f.keptUp = s.missed * 2 <= f.lines + s.missed;
  f.median = quantile(s.lateness, 0.5);
  f.p99 = quantile(s.lateness, 0.99);
  f.max = quantile(s.lateness, 1);
  const rusage& u = child.usage();
  double cpu = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3;
  f.cpuPerTick = cpu / static_cast<double>(f.lines);
  f.maxRssKib = child.peakKib();
  if (a.size() > 1)
    f.linesPerSecond =
        static_cast<double>(a.size() - 1) * 1e9 / static_cast<double>(a.back() - a.front());
  return f;
}

struct Row {
  const Interval* interval;
  Figures keytick, reference;
};

std::string nanos(double ns) {
  char text[32];
  if (ns < 1e4)
    std::snprintf(text, sizeof text, "%.2fus", ns / 1e3);
  else if (ns < 1e7)
    std::snprintf(text, sizeof text, "%.1fus", ns / 1e3);
  else
    std::snprintf(text, sizeof text, "%.2fms", ns / 1e6);
  return text;
}

std::string ratio(double a, double b) {
  if (b == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

void printTable(const std::vector<Row>& rows) {
  std::printf("%-8s %-9s %8s %7s %-8s %9s %9s %9s %9s %7s %9s\n", "interval", "program", "lines",
              "missed", "schedule", "median", "p99", "max", "cpu/tick", "rss KiB", "lines/s");
  for (const Row& row : rows) {
    auto print = [&](const char* name, const Figures& f) {
      auto late = [&](int64_t v) { return f.keptUp ? nanos(static_cast<double>(v)) : "-"; };
      std::printf("%-8s %-9s %8lld %7lld %-8s %9s %9s %9s %9s %7ld %9.0f\n", row.interval->text,
                  name, static_cast<long long>(f.lines), static_cast<long long>(f.missed),
                  f.readOrigin ? "read" : "fitted", late(f.median).c_str(), late(f.p99).c_str(),
                  late(f.max).c_str(), nanos(f.cpuPerTick).c_str(), f.maxRssKib, f.linesPerSecond);
    };
    print("keytick", row.keytick);
    print("reference", row.reference);
    const Figures &k = row.keytick, &r = row.reference;
    auto late = [&](int64_t a, int64_t b) {
      return k.keptUp && r.keptUp ? ratio(static_cast<double>(a), static_cast<double>(b)) : "-";
    };
    std::printf("%-8s %-9s %8s %7s %-8s %9s %9s %9s %9s %7s %9s\n", row.interval->text, "ratio",
                ratio(static_cast<double>(k.lines), static_cast<double>(r.lines)).c_str(), "", "",
                late(k.median, r.median).c_str(), late(k.p99, r.p99).c_str(),
                late(k.max, r.max).c_str(), ratio(k.cpuPerTick, r.cpuPerTick).c_str(),
                ratio(static_cast<double>(k.maxRssKib), static_cast<double>(r.maxRssKib)).c_str(),
                ratio(k.linesPerSecond, r.linesPerSecond).c_str());
  }
}

void printCsv(const std::vector<Row>& rows) {
  std::printf(
      "interval_ns,program,lines,missed,schedule,lateness_median_ns,lateness_p99_ns,lateness_max_"
      "ns,"
      "cpu_per_tick_ns,max_rss_kib,lines_per_second\n");
  for (const Row& row : rows) {
    for (auto [name, f] : {std::pair{"keytick", &row.keytick}, {"reference", &row.reference}}) {
      std::printf("%lld,%s,%lld,%lld,%s,%lld,%lld,%lld,%.0f,%ld,%.0f\n",
                  static_cast<long long>(row.interval->ns), name, static_cast<long long>(f->lines),
                  static_cast<long long>(f->missed), f->readOrigin ? "read" : "fitted",
                  static_cast<long long>(f->median), static_cast<long long>(f->p99),
                  static_cast<long long>(f->max), f->cpuPerTick, f->maxRssKib, f->linesPerSecond);
    }
  }
}

struct Target {
  std::string text;
  bool met;
};

std::vector<Target> targets(const std::vector<Row>& rows) {
  std::vector<Target> out;
  char text[160];
  double worstCpu = 0;
  long maxRss = 0;
  for (const Row& row : rows) {
    const Figures &k = row.keytick, &r = row.reference;
    if (row.interval->ns == 1'000'000) {
      std::snprintf(text, sizeof text, "1ms median lateness %s <= reference %s + 50us",
                    nanos(static_cast<double>(k.median)).c_str(),
                    nanos(static_cast<double>(r.median)).c_str());
      out.push_back({text, k.keptUp && k.median <= r.median + 50'000});
      std::snprintf(text, sizeof text, "1ms p99 lateness %s < 1ms",
                    nanos(static_cast<double>(k.p99)).c_str());
      out.push_back({text, k.keptUp && k.p99 < 1'000'000});
    }
    if (row.interval->ns == 1'000) {
      std::snprintf(text, sizeof text, "1us lines/s %.0f >= half the reference's %.0f",
                    k.linesPerSecond, r.linesPerSecond);
      out.push_back({text, k.linesPerSecond * 2 >= r.linesPerSecond});
    }
    if (r.cpuPerTick > 0) worstCpu = std::max(worstCpu, k.cpuPerTick / r.cpuPerTick);
    maxRss = std::max(maxRss, k.maxRssKib);
  }
  std::snprintf(text, sizeof text, "cpu/tick at most twice the reference's (worst ratio %.2f)",
                worstCpu);
  out.push_back({text, worstCpu <= 2});
  std::snprintf(text, sizeof text, "peak resident memory %ld KiB < 4096 KiB", maxRss);
  out.push_back({text, maxRss < 4096});
  return out;
}

void writeArrivals(const std::string& path, const std::vector<int64_t>& arrivals) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) die("open " + path);
  for (int64_t at : arrivals) std::fprintf(file, "%lld\n", static_cast<long long>(at));
  std::fclose(file);
}

int run(int argc, char** argv) {
  bool csv = false;
  double seconds = 0;  // 0: each interval's own length
  std::string dump;
  std::string referenceSlack = "1";
  std::string keytickBinary = KEYTICK_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--csv") {
      csv = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--keytick" && i + 1 < argc) {
      keytickBinary = argv[++i];
    } else if (arg == "--reference-slack" && i + 1 < argc) {
      referenceSlack = argv[++i];
    } else if (arg == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--csv] [--seconds S] [--keytick PATH] [--reference-slack NS] [--dump DIR]\n",
          argv[0]);
      return 64;
    }
  }

  std::vector<Row> rows;
  for (const Interval& interval : kIntervals) {
    // Both run at once, so that whatever else the machine does falls on both alike.
    Child keytick({keytickBinary}, {std::string("MAIN_INTERVAL_DURATION=") + interval.text});
    Child reference({REFERENCE_BINARY, std::to_string(interval.ns), referenceSlack}, {});
    double length = seconds > 0 ? seconds : interval.seconds;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(length);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::optional<int64_t> keytickOrigin = readOrigin(keytick, interval.ns);
    std::optional<int64_t> referenceOrigin = readOrigin(reference, interval.ns);
    std::this_thread::sleep_until(end);
    keytick.samplePeak();
    reference.samplePeak();
    keytick.interrupt();
    reference.interrupt();
    keytick.finish();
    reference.finish();
    if (!keytick.exitedCleanly() || !reference.exitedCleanly())
      throw std::runtime_error(std::string("a program did not stop cleanly at ") + interval.text);
    if (!dump.empty()) {
      writeArrivals(dump + "/keytick-" + interval.text + ".txt", keytick.arrivals());
      writeArrivals(dump + "/reference-" + interval.text + ".txt", reference.arrivals());
    }
    rows.push_back({&interval, measure(keytick, interval.ns, keytickOrigin),
                    measure(reference, interval.ns, referenceOrigin)});
  }

  if (csv) {
    printCsv(rows);
    benchYamlFiles(keytickBinary, YAML_REFERENCE_BINARY, true);
    return 0;
  }
  printTable(rows);
  std::vector<Target> summary = targets(rows);
  for (Verdict& v : benchYamlFiles(keytickBinary, YAML_REFERENCE_BINARY, false))
    summary.push_back({std::move(v.text), v.met});
  std::printf("\n");
  for (const Target& t : summary) std::printf("%-4s %s\n", t.met ? "met" : "MISS", t.text.c_str());
  return 0;
}

}  // namespace
}  // namespace keytick::bench

int main(int argc, char** argv) {
  try {
    return keytick::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keytick_bench: %s\n", e.what());
    return 1;
  }
}
