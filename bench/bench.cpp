// Runs keytick and the reference tick loop side by side at several intervals and compares them:
// how late each line arrives against the fixed schedule, CPU time and system calls per tick,
// peak resident memory and lines per second. Then the two at 50 ms, 5 ms and 1 ms, started
// together several times, for a processor time per tick that one run cannot give, and likewise
// at 1 us for lines per second and system calls (cpu_pairs.cpp); keytick posting key events
// against the same events through each layer's library alone (key_events.cpp, the references
// *_reference.cpp); keytick's start with a large weights file against libyaml alone
// (yaml_files.cpp); and the instructions of a tick, as callgrind counts them (instructions.cpp).
// Usage: keytick_bench [--csv] [--seconds S] [--keytick PATH] [--reference-slack NS] [--dump DIR]
//   --csv                the first table as CSV instead of the tables and the targets
//   --seconds S          every run S seconds long instead of each interval's own length
//   --keytick PATH       another keytick binary, to compare builds
//   --reference-slack NS the reference's timer slack: 1 ns as keytick's by default, 0 for the
//                        kernel's default
//   --dump DIR           the arrival times (monotonic ns, one a line) in
//                        DIR/<program>-<interval>.txt
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "counters.hpp"
#include "cpu_pairs.hpp"
#include "instructions.hpp"
#include "key_events.hpp"
#include "report.hpp"
#include "schedule.hpp"
#include "yaml_files.hpp"

namespace keytick::bench {
namespace {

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

// How many times keytick and the reference are started together for the 1 ms processor time,
// and for the lines per second at 1 us.
constexpr int kCpuPairs = 9;
constexpr int kFastPairs = 9;

struct Figures {
  int64_t lines = 0;
  int64_t missed = 0;
  int64_t median = 0, p99 = 0, max = 0;  // lateness, ns
  bool keptUp = false;                   // at most half the ticks missed: lateness means something
  bool readOrigin = false;  // the schedule read from the program, not fitted to its lines
  // Over the watched stretch, start-up and shutdown left out:
  double cpuPerTick = 0;        // ns
  double syscallsPerTick = -1;  // -1: not counted
  double allocsPerTick = -1;    // heap allocations; -1: not counted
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

Figures measure(const Child& child, int64_t interval, std::optional<int64_t> origin,
                const Watch& watch) {
  Figures f;
  int64_t watched = child.linesBetween(watch.from, watch.to);
  if (watch.syscalls >= 0 && watched > 0)
    f.syscallsPerTick = static_cast<double>(watch.syscalls) / static_cast<double>(watched);
  if (watch.allocs >= 0 && watched > 0)
    f.allocsPerTick = static_cast<double>(watch.allocs) / static_cast<double>(watched);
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
  if (watched > 0) f.cpuPerTick = static_cast<double>(watch.cpuNs) / static_cast<double>(watched);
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

void printTable(const std::vector<Row>& rows) {
  std::printf("%-8s %-9s %8s %7s %-8s %9s %9s %9s %9s %8s %11s %7s %9s\n", "interval", "program",
              "lines", "missed", "schedule", "median", "p99", "max", "cpu/tick", "sys/tick",
              "allocs/tick", "rss KiB", "lines/s");
  for (const Row& row : rows) {
    auto print = [&](const char* name, const Figures& f) {
      auto late = [&](int64_t v) { return f.keptUp ? nanos(static_cast<double>(v)) : "-"; };
      std::printf("%-8s %-9s %8lld %7lld %-8s %9s %9s %9s %9s %8s %11s %7ld %9.0f\n",
                  row.interval->text, name, static_cast<long long>(f.lines),
                  static_cast<long long>(f.missed), f.readOrigin ? "read" : "fitted",
                  late(f.median).c_str(), late(f.p99).c_str(), late(f.max).c_str(),
                  nanos(f.cpuPerTick).c_str(), perTick(f.syscallsPerTick).c_str(),
                  perTick(f.allocsPerTick).c_str(), f.maxRssKib, f.linesPerSecond);
    };
    print("keytick", row.keytick);
    print("reference", row.reference);
    const Figures &k = row.keytick, &r = row.reference;
    auto late = [&](int64_t a, int64_t b) {
      return k.keptUp && r.keptUp ? ratio(static_cast<double>(a), static_cast<double>(b)) : "-";
    };
    std::string calls = k.syscallsPerTick >= 0 && r.syscallsPerTick >= 0
                            ? ratio(k.syscallsPerTick, r.syscallsPerTick)
                            : "-";
    std::printf("%-8s %-9s %8s %7s %-8s %9s %9s %9s %9s %8s %11s %7s %9s\n", row.interval->text,
                "ratio", ratio(static_cast<double>(k.lines), static_cast<double>(r.lines)).c_str(),
                "", "", late(k.median, r.median).c_str(), late(k.p99, r.p99).c_str(),
                late(k.max, r.max).c_str(), ratio(k.cpuPerTick, r.cpuPerTick).c_str(),
                calls.c_str(), "",
                ratio(static_cast<double>(k.maxRssKib), static_cast<double>(r.maxRssKib)).c_str(),
                ratio(k.linesPerSecond, r.linesPerSecond).c_str());
  }
}

void printCsv(const std::vector<Row>& rows) {
  std::printf(
      "interval_ns,program,lines,missed,schedule,lateness_median_ns,lateness_p99_ns,lateness_max_"
      "ns,"
      "cpu_per_tick_ns,syscalls_per_tick,allocs_per_tick,max_rss_kib,lines_per_second\n");
  for (const Row& row : rows) {
    for (auto [name, f] : {std::pair{"keytick", &row.keytick}, {"reference", &row.reference}}) {
      std::printf("%lld,%s,%lld,%lld,%s,%lld,%lld,%lld,%.0f,%.3f,%.3f,%ld,%.0f\n",
                  static_cast<long long>(row.interval->ns), name, static_cast<long long>(f->lines),
                  static_cast<long long>(f->missed), f->readOrigin ? "read" : "fitted",
                  static_cast<long long>(f->median), static_cast<long long>(f->p99),
                  static_cast<long long>(f->max), f->cpuPerTick, f->syscallsPerTick,
                  f->allocsPerTick, f->maxRssKib, f->linesPerSecond);
    }
  }
}

// How far apart two counts of system calls per tick may be and still be equal: a line at either
// edge of the watched stretch may come with or without its calls.
constexpr double kSameCalls = 0.02;

// How much more memory than the reference keytick may keep resident, writing lines.
constexpr long kMoreRssKib = 512;

std::vector<Target> targets(const std::vector<Row>& rows) {
  std::vector<Target> out;
  char text[160];
  long maxRss = 0, referenceRss = 0;
  for (const Row& row : rows) {
    const Figures &k = row.keytick, &r = row.reference;
    if (row.interval->ns == 1'000'000) {
      std::snprintf(text, sizeof text, "1ms median lateness %s <= reference %s + 10us",
                    nanos(static_cast<double>(k.median)).c_str(),
                    nanos(static_cast<double>(r.median)).c_str());
      out.push_back(target(text, k.keptUp && k.median <= r.median + 10'000));
      std::snprintf(text, sizeof text, "1ms p99 lateness %s < 1ms",
                    nanos(static_cast<double>(k.p99)).c_str());
      out.push_back(target(text, k.keptUp && k.p99 < 1'000'000));
    }
    if (row.interval->ns >= 1'000'000) {
      std::snprintf(text, sizeof text, "%s sys/tick %s = reference's %s", row.interval->text,
                    perTick(k.syscallsPerTick).c_str(), perTick(r.syscallsPerTick).c_str());
      out.push_back(target(text, std::abs(k.syscallsPerTick - r.syscallsPerTick) <= kSameCalls,
                           k.syscallsPerTick >= 0 && r.syscallsPerTick >= 0));
    }
    maxRss = std::max(maxRss, k.maxRssKib);
    referenceRss = std::max(referenceRss, r.maxRssKib);
  }
  std::snprintf(text, sizeof text, "peak resident memory %ld KiB <= reference's %ld KiB + %ld KiB",
                maxRss, referenceRss, kMoreRssKib);
  out.push_back(target(text, maxRss <= referenceRss + kMoreRssKib));
  return out;
}

// No heap allocation in the steady state: at every interval from 1 ms up, and on every key-event
// layer.
Target allocTarget(const std::vector<Row>& rows, const KeyEvents& keyEvents) {
  double most = 0;
  std::string where;
  bool counted = !rows.empty();
  auto see = [&](double allocs, const std::string& name) {
    if (allocs < 0) counted = false;
    if (allocs > most) {
      most = allocs;
      where = name;
    }
  };
  for (const Row& row : rows)
    if (row.interval->ns >= 1'000'000) see(row.keytick.allocsPerTick, row.interval->text);
  for (const KeyEventRow& row : keyEvents.rows) {
    see(row.text.allocs, row.interval + " text");
    see(row.keys.allocs, row.interval + " " + row.layer);
  }
  char text[160];
  std::snprintf(text, sizeof text, "allocs/tick 0 from 1ms up and on every key-event layer (%s)",
                where.empty() ? "none seen" : ("most " + perTick(most) + ", " + where).c_str());
  return target(text, most == 0, counted);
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

  std::string noCount;
  bool countSyscalls = SyscallCounter::available(&noCount);
  std::vector<Row> rows;
  for (const Interval& interval : kIntervals) {
    // Both run at once, so that whatever else the machine does falls on both alike.
    AllocCounter allocs;
    Child keytick({keytickBinary},
                  allocs.env({std::string("MAIN_INTERVAL_DURATION=") + interval.text}));
    Child reference({REFERENCE_BINARY, std::to_string(interval.ns), referenceSlack}, {});
    Watch keytickWatch(keytick, countSyscalls, &allocs), referenceWatch(reference, countSyscalls);
    double length = seconds > 0 ? seconds : interval.seconds;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(length);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::optional<int64_t> keytickOrigin = readOrigin(keytick, interval.ns);
    std::optional<int64_t> referenceOrigin = readOrigin(reference, interval.ns);
    keytickWatch.start();
    referenceWatch.start();
    std::this_thread::sleep_until(end);
    keytickWatch.end();
    referenceWatch.end();
    keytickWatch.collect();
    referenceWatch.collect();
    keytick.samplePeak();
    reference.samplePeak();
    stopBoth(keytick, reference, std::string("at ") + interval.text);
    if (!dump.empty()) {
      writeArrivals(dump + "/keytick-" + interval.text + ".txt", keytick.arrivals());
      writeArrivals(dump + "/reference-" + interval.text + ".txt", reference.arrivals());
    }
    rows.push_back({&interval, measure(keytick, interval.ns, keytickOrigin, keytickWatch),
                    measure(reference, interval.ns, referenceOrigin, referenceWatch)});
  }

  if (csv) {
    printCsv(rows);
    return 0;
  }
  printTable(rows);
  if (!countSyscalls) std::printf("sys/tick not counted: %s\n", noCount.c_str());
  std::printf("\n");
  // One run of a pair swings by a tenth or more either way: the processor time per tick is taken
  // from several, at each interval where both keep up.
  std::vector<CpuPairs> cpuPairs;
  for (const Interval& interval : kIntervals) {
    if (interval.ns < 1'000'000) continue;
    cpuPairs.push_back(measureCpuPairs(keytickBinary, REFERENCE_BINARY, referenceSlack,
                                       interval.text, interval.ns, kCpuPairs,
                                       seconds > 0 ? seconds : 2));
    printCpuPairs(cpuPairs.back());
    std::printf("\n");
  }
  FastPairs fastPairs = measureFastPairs(keytickBinary, REFERENCE_BINARY, referenceSlack,
                                         countSyscalls, kFastPairs, seconds > 0 ? seconds : 1);
  printFastPairs(fastPairs);
  std::printf("\n");
  KeyEvents keyEvents =
      measureKeyEvents(keytickBinary, referenceSlack, countSyscalls, seconds > 0 ? seconds : 3);
  printKeyEvents(keyEvents);
  std::printf("\n");
  YamlFiles yamlFiles = measureYamlFiles(keytickBinary, YAML_REFERENCE_BINARY);
  printYamlFiles(yamlFiles);
  std::printf("\n");
  Instructions instructions = measureInstructions(keytickBinary, REFERENCE_BINARY);
  printInstructions(instructions);
  std::printf("\n");
  std::vector<Target> all = targets(rows);
  for (const CpuPairs& c : cpuPairs) all.push_back(cpuPairsTarget(c));
  for (Target& t : fastPairsTargets(fastPairs)) all.push_back(std::move(t));
  for (Target& t : keyEventTargets(keyEvents)) all.push_back(std::move(t));
  all.push_back(allocTarget(rows, keyEvents));
  for (Target& t : yamlFileTargets(yamlFiles)) all.push_back(std::move(t));
  all.push_back(instructionsTarget(instructions));
  for (const Target& t : all) printTarget(t);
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
