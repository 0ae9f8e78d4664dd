#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report.hpp"

namespace keytick::bench {

// keytick and the reference at one interval, started together afresh several times: each pair's
// processor time per tick. Two programs running at once on this kind of machine differ by a
// tenth or more in either direction from one run to the next, the same program twice included,
// so one pair says little; the median ratio of several says what the table's one run cannot.
struct CpuPair {
  double keytick = 0, reference = 0;  // ns per tick
};

struct CpuPairs {
  std::string interval;  // as MAIN_INTERVAL_DURATION
  std::vector<CpuPair> pairs;
  double seconds = 0;      // the measured stretch of each
  double medianRatio = 0;  // keytick / reference, the median over the pairs
};

CpuPairs measureCpuPairs(const std::string& keytick, const std::string& reference,
                         const std::string& referenceSlack, const std::string& interval,
                         int64_t intervalNs, int runs, double seconds);

void printCpuPairs(const CpuPairs& c);

// The median ratio at most 1.15.
Target cpuPairsTarget(const CpuPairs& c);

// keytick and the reference at 1 us, where neither keeps up, started together afresh several
// times, which of the two first swapped at each: how fast each writes lines, and the system
// calls it makes a tick. One such run swings by a quarter either way on a busy machine.
struct FastPair {
  double keytickLines = 0, referenceLines = 0;    // per second
  double keytickCalls = -1, referenceCalls = -1;  // per line; -1: not counted
};

struct FastPairs {
  std::vector<FastPair> pairs;
  double seconds = 0;
  double linesRatio = 0;  // keytick / reference, the median over the pairs
  double callsRatio = 0;  // likewise; 0 when not counted
};

FastPairs measureFastPairs(const std::string& keytick, const std::string& reference,
                           const std::string& referenceSlack, bool countSyscalls, int runs,
                           double seconds);

void printFastPairs(const FastPairs& f);

// The median ratios: at least the reference's lines per second, and no more system calls a tick.
std::vector<Target> fastPairsTargets(const FastPairs& f);

}  // namespace keytick::bench
