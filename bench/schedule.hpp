#pragma once

#include <cstdint>
#include <vector>

namespace keytick::bench {

// Lines of a tick loop matched to a fixed schedule origin + k * interval.
struct Schedule {
  int64_t origin = 0;             // monotonic nanoseconds of tick 0
  std::vector<int64_t> tick;      // the tick index k of each line, strictly increasing
  std::vector<int64_t> lateness;  // arrival - (origin + k * interval), never negative
  int64_t missed = 0;             // ticks between the first line's and the last's without a line
};

// Fits the schedule to arrival times (monotonic nanoseconds, non-decreasing) that a program
// writing one line per tick produced. Its own start is not visible from outside, so only the
// phase of the schedule can be estimated: it is the one under which the lines are least late
// in total, no line being early (so a line late by nearly a whole interval is taken for one,
// as long as such lines are rare). Lines then take the latest tick they can, in order, which
// reads a stall as dropped ticks, as a ticker keeping one pending tick produces them.
Schedule fitSchedule(const std::vector<int64_t>& arrivals, int64_t interval);

// Matches the lines to the schedule through origin, which is known to be one of its ticks.
Schedule matchSchedule(const std::vector<int64_t>& arrivals, int64_t interval, int64_t origin);

// The q-quantile (0 <= q <= 1) of values by the nearest rank; 0 when empty.
int64_t quantile(std::vector<int64_t> values, double q);

}  // namespace keytick::bench
