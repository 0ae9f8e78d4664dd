#pragma once

#include <string>
#include <vector>

#include "report.hpp"

namespace keytick::bench {

// keytick and the reference at 1 ms, started together afresh several times: each pair's
// processor time per tick. Two programs running at once on this kind of machine differ by a
// tenth or more in either direction from one run to the next, the same program twice included,
// so one pair says little; the median ratio of several says what the table's one run cannot.
struct CpuPair {
  double keytick = 0, reference = 0;  // ns per tick
};

struct CpuPairs {
  std::vector<CpuPair> pairs;
  double seconds = 0;      // the measured stretch of each
  double medianRatio = 0;  // keytick / reference, the median over the pairs
};

CpuPairs measureCpuPairs(const std::string& keytick, const std::string& reference,
                         const std::string& referenceSlack, int runs, double seconds);

void printCpuPairs(const CpuPairs& c);

// The median ratio at most 1.15.
Target cpuPairsTarget(const CpuPairs& c);

}  // namespace keytick::bench
