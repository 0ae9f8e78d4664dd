#include "schedule.hpp"

#include <gtest/gtest.h>

namespace keytick::bench {
namespace {

constexpr int64_t kI = 1'000'000;  // 1 ms

struct Case {
  const char* name;
  std::vector<int64_t> arrivals;
  std::vector<int64_t> lateness;
  int64_t missed;
};

TEST(FitScheduleTest, MatchesLinesToTicks) {
  const int64_t t = 5 * kI + 123;  // an arbitrary origin; only the phase can be recovered
  const Case cases[] = {
      {"steady lines are on time", {t + kI, t + 2 * kI, t + 3 * kI}, {0, 0, 0}, 0},
      {"jitter is measured from the earliest line",
       {t + kI + 30, t + 2 * kI, t + 3 * kI + 10},
       {30, 0, 10},
       0},
      // A phase near a whole interval is a late line, not five early ones.
      {"one line late by most of an interval",
       {t + kI, t + 2 * kI + 800'000, t + 3 * kI, t + 4 * kI, t + 5 * kI, t + 6 * kI},
       {0, 800'000, 0, 0, 0, 0},
       0},
      // A line held back past the next tick, then the next one at once: both late.
      {"a late line and the one caught up behind it",
       {t + kI, t + 2 * kI + 1'500'000, t + 2 * kI + 1'500'010, t + 4 * kI, t + 5 * kI},
       {0, 1'500'000, 500'010, 0, 0},
       0},
      // A stall: the ticker takes the latest tick and drops the two before it.
      {"a stall reads as dropped ticks",
       {t + kI, t + 4 * kI + 200, t + 5 * kI, t + 6 * kI},
       {0, 200, 0, 0},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = fitSchedule(c.arrivals, kI);
    EXPECT_EQ(s.lateness, c.lateness);
    EXPECT_EQ(s.missed, c.missed);
    EXPECT_EQ((s.origin - t) % kI, 0);
  }
}

// Two lines right at the tick among many a little later: too few to outweigh the rest by the
// phases alone, but reading them as late would push every line before them back a tick.
TEST(FitScheduleTest, KeepsTheEarliestLinesOnTime) {
  const int64_t t = 7 * kI;
  std::vector<int64_t> arrivals, lateness;
  for (int64_t k = 1; k <= 300; ++k) {
    int64_t late = (k == 100 || k == 200) ? 0 : 20'000;
    arrivals.push_back(t + k * kI + late);
    lateness.push_back(late);
  }
  Schedule s = fitSchedule(arrivals, kI);
  EXPECT_EQ(s.lateness, lateness);
  EXPECT_EQ(s.missed, 0);
}

TEST(QuantileTest, NearestRank) {
  std::vector<int64_t> v{5, 1, 4, 2, 3};
  EXPECT_EQ(quantile(v, 0.5), 3);
  EXPECT_EQ(quantile(v, 0.99), 5);
  EXPECT_EQ(quantile(v, 1), 5);
  EXPECT_EQ(quantile(v, 0), 1);
  EXPECT_EQ(quantile({}, 0.5), 0);
}

}  // namespace
}  // namespace keytick::bench
