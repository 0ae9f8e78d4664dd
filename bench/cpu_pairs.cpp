#include "cpu_pairs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "child.hpp"
#include "counters.hpp"

namespace keytick::bench {
namespace {

double perTickNs(const Child& child, const Watch& watch) {
  int64_t ticks = child.linesBetween(watch.from, watch.to);
  return ticks > 0 ? static_cast<double>(watch.cpuNs) / static_cast<double>(ticks) : 0;
}

}  // namespace

CpuPairs measureCpuPairs(const std::string& keytick, const std::string& reference,
                         const std::string& referenceSlack, int runs, double seconds) {
  CpuPairs c;
  c.seconds = seconds;
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    Child k({keytick}, {"MAIN_INTERVAL_DURATION=1ms"});
    Child r({reference, "1000000", referenceSlack}, {});
    Watch kWatch(k, false), rWatch(r, false);
    // Past the start-up of both, as in the table's runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kWatch.start();
    rWatch.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kWatch.stop();
    rWatch.stop();
    stopBoth(k, r, "in the 1ms pairs");
    CpuPair pair{perTickNs(k, kWatch), perTickNs(r, rWatch)};
    c.pairs.push_back(pair);
    if (pair.reference > 0) ratios.push_back(pair.keytick / pair.reference);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    size_t n = ratios.size();
    c.medianRatio = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  }
  return c;
}

void printCpuPairs(const CpuPairs& c) {
  std::printf("1ms cpu/tick: keytick and the reference started together, %zu times, %gs each\n",
              c.pairs.size(), c.seconds);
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
  std::snprintf(text, sizeof text, "1ms cpu/tick median ratio of %zu pairs %.2f <= 1.15",
                c.pairs.size(), c.medianRatio);
  return target(text, c.medianRatio > 0 && c.medianRatio <= 1.15, !c.pairs.empty());
}

}  // namespace keytick::bench
