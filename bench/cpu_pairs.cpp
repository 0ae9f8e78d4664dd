#include "cpu_pairs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "child.hpp"
#include "counters.hpp"

namespace keytick::bench {
namespace {

double perTickNs(const Child& child, const Watch& watch) {
  int64_t ticks = child.linesBetween(watch.from, watch.to);
  return ticks > 0 ? static_cast<double>(watch.cpuNs) / static_cast<double>(ticks) : 0;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

CpuPairs measureCpuPairs(const std::string& keytick, const std::string& reference,
                         const std::string& referenceSlack, const std::string& interval,
                         int64_t intervalNs, int runs, double seconds) {
  CpuPairs c;
  c.interval = interval;
  c.seconds = seconds;
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    Child k({keytick}, {"MAIN_INTERVAL_DURATION=" + interval});
    Child r({reference, std::to_string(intervalNs), referenceSlack}, {});
    Watch kWatch(k, false), rWatch(r, false);
    // Past the start-up of both, as in the table's runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kWatch.start();
    rWatch.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kWatch.end();
    rWatch.end();
    kWatch.collect();
    rWatch.collect();
    stopBoth(k, r, "in the " + interval + " pairs");
    CpuPair pair{perTickNs(k, kWatch), perTickNs(r, rWatch)};
    c.pairs.push_back(pair);
    if (pair.reference > 0) ratios.push_back(pair.keytick / pair.reference);
  }
  c.medianRatio = median(ratios);
  return c;
}

void printCpuPairs(const CpuPairs& c) {
  std::printf("%s cpu/tick: keytick and the reference started together, %zu times, %gs each\n",
              c.interval.c_str(), c.pairs.size(), c.seconds);
  std::printf("%-6s %9s %9s %6s\n", "pair", "keytick", "reference", "ratio");
  for (size_t i = 0; i < c.pairs.size(); ++i) {
    const CpuPair& p = c.pairs[i];
    std::printf("%-6zu %9s %9s %6s\n", i + 1, nanos(p.keytick).c_str(), nanos(p.reference).c_str(),
                ratio(p.keytick, p.reference).c_str());
  }
  std::printf("%-6s %9s %9s %6.2f\n", "median", "", "", c.medianRatio);
}

Target cpuPairsTarget(const CpuPairs& c) {
  char text[160];
  std::snprintf(text, sizeof text, "%s cpu/tick median ratio of %zu pairs %.2f <= 1.15",
                c.interval.c_str(), c.pairs.size(), c.medianRatio);
  return target(text, c.medianRatio > 0 && c.medianRatio <= 1.15, !c.pairs.empty());
}

FastPairs measureFastPairs(const std::string& keytick, const std::string& reference,
                           const std::string& referenceSlack, bool countSyscalls, int runs,
                           double seconds) {
  FastPairs f;
  f.seconds = seconds;
  std::vector<double> lines, calls;
  for (int run = 0; run < runs; ++run) {
    std::optional<Child> k, r;
    auto startKeytick = [&] {
      k.emplace(std::vector<std::string>{keytick},
                std::vector<std::string>{"MAIN_INTERVAL_DURATION=1us"});
    };
    auto startReference = [&] {
      r.emplace(std::vector<std::string>{reference, "1000", referenceSlack},
                std::vector<std::string>{});
    };
    // Whichever starts first may find the emptier core.
    if (run % 2 == 0) {
      startKeytick();
      startReference();
    } else {
      startReference();
      startKeytick();
    }
    Watch kWatch(*k, countSyscalls), rWatch(*r, countSyscalls);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kWatch.start();
    rWatch.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kWatch.end();
    rWatch.end();
    kWatch.collect();
    rWatch.collect();
    stopBoth(*k, *r, "in the 1us pairs");
    auto rate = [](const Child& c, const Watch& w) {
      return static_cast<double>(c.linesBetween(w.from, w.to)) * 1e9 /
             static_cast<double>(w.to - w.from);
    };
    auto perLine = [](const Child& c, const Watch& w) {
      int64_t n = c.linesBetween(w.from, w.to);
      return w.syscalls >= 0 && n > 0 ? static_cast<double>(w.syscalls) / static_cast<double>(n)
                                      : -1.0;
    };
    FastPair pair{rate(*k, kWatch), rate(*r, rWatch), perLine(*k, kWatch), perLine(*r, rWatch)};
    f.pairs.push_back(pair);
    if (pair.referenceLines > 0) lines.push_back(pair.keytickLines / pair.referenceLines);
    if (pair.keytickCalls >= 0 && pair.referenceCalls > 0)
      calls.push_back(pair.keytickCalls / pair.referenceCalls);
  }
  f.linesRatio = median(lines);
  f.callsRatio = median(calls);
  return f;
}

void printFastPairs(const FastPairs& f) {
  std::printf(
      "1us lines/s and sys/tick: keytick and the reference started together, %zu times, %gs "
      "each\n",
      f.pairs.size(), f.seconds);
  std::printf("%-6s %9s %9s %6s %8s %9s %6s\n", "pair", "keytick", "reference", "ratio", "keytick",
              "reference", "ratio");
  for (size_t i = 0; i < f.pairs.size(); ++i) {
    const FastPair& p = f.pairs[i];
    std::printf("%-6zu %9.0f %9.0f %6s %8s %9s %6s\n", i + 1, p.keytickLines, p.referenceLines,
                ratio(p.keytickLines, p.referenceLines).c_str(), perTick(p.keytickCalls).c_str(),
                perTick(p.referenceCalls).c_str(),
                p.keytickCalls >= 0 ? ratio(p.keytickCalls, p.referenceCalls).c_str() : "-");
  }
  std::printf("%-6s %9s %9s %6.2f %8s %9s %6s\n", "median", "", "", f.linesRatio, "", "",
              f.callsRatio > 0 ? ratio(f.callsRatio, 1).c_str() : "-");
}

std::vector<Target> fastPairsTargets(const FastPairs& f) {
  char text[160];
  std::vector<Target> out;
  std::snprintf(text, sizeof text, "1us lines/s median ratio of %zu pairs %.2f >= 1",
                f.pairs.size(), f.linesRatio);
  out.push_back(target(text, f.linesRatio >= 1, !f.pairs.empty()));
  std::snprintf(text, sizeof text, "1us sys/tick median ratio of %zu pairs %.2f <= 1",
                f.pairs.size(), f.callsRatio);
  out.push_back(target(text, f.callsRatio > 0 && f.callsRatio <= 1, f.callsRatio > 0));
  return out;
}

}  // namespace keytick::bench
