#include "platform/ticker.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/fatal.hpp"

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, KeepsAtMostOnePendingTickOnTheScheduleFixedAtStart) {
  Ticker::Clock::time_point now{};
  Ticker ticker(10ms, [&] { return now; });
  Ticker::Clock::time_point next;

  EXPECT_FALSE(ticker.takePending(&next));
  EXPECT_EQ(next, Ticker::Clock::time_point{} + 10ms);
  now += 10ms;
  EXPECT_TRUE(ticker.takePending(&next));
  EXPECT_FALSE(ticker.takePending(&next));
  // A stall over three ticks leaves one pending; the others are dropped.
  now += 35ms;  // 45 ms: ticks at 20, 30, 40 fell due
  EXPECT_TRUE(ticker.takePending(&next));
  EXPECT_FALSE(ticker.takePending(&next));
  EXPECT_EQ(next, Ticker::Clock::time_point{} + 50ms);  // not 55 ms: the schedule holds
  now += 5ms;
  EXPECT_TRUE(ticker.takePending(&next));
}

TEST(Ticker, ATickPastTheEndOfTheClockNeverComes) {
  using Time = Ticker::Clock::time_point;
  using std::chrono::nanoseconds;
  constexpr Time kEnd = Time::max();
  struct Case {
    Time start;
    nanoseconds interval;
    Time next;  // the first tick's due time
  } const cases[] = {
      {Time{} + 1h, nanoseconds::max(), kEnd},  // start + interval overflows
      {kEnd - 1h, 2h, kEnd},
      {kEnd - 2h, 1h, kEnd - 1h},  // just inside the range: an ordinary tick
      {Time{}, nanoseconds::max(), kEnd},
  };
  for (const Case& c : cases) {
    Time now = c.start;
    Ticker ticker(c.interval, [&] { return now; });
    Time next;
    EXPECT_FALSE(ticker.takePending(&next));
    EXPECT_EQ(next, c.next) << c.interval.count();
  }
  // interval * (k + 1) overflows only for a later k.
  Time now = Time{} + 1s;
  Ticker ticker(nanoseconds::max() / 2, [&] { return now; });
  Time next;
  EXPECT_FALSE(ticker.takePending(&next));
  now = next;
  EXPECT_TRUE(ticker.takePending(&next));
  EXPECT_FALSE(ticker.takePending(&next));
  EXPECT_EQ(next, kEnd);
}

TEST(Ticker, NonPositiveIntervalIsFatal) {
  for (std::chrono::nanoseconds interval : {0ns, -1ns, -1000000000ns}) {
    try {
      Ticker ticker(interval);
      ADD_FAILURE() << interval.count();
    } catch (const Fatal& f) {
      EXPECT_STREQ(f.what(), "non-positive interval for NewTicker");
    }
  }
}

TEST(Ticker, WaitEndsWithTheScope) {
  Scope scope;
  Ticker ticker(1h);
  scope.cancel();
  EXPECT_FALSE(ticker.wait(scope));
}

TEST(Ticker, WaitForATickThatNeverComesEndsWithTheScope) {
  Scope scope;
  Ticker ticker(std::chrono::nanoseconds::max());
  std::thread canceller([&] { scope.cancel(); });
  EXPECT_FALSE(ticker.wait(scope));
  canceller.join();
}

// The clock is read once a tick on waking; behind the schedule, once before sleeping instead,
// and a tick already due is taken without a sleep. The deadlines lie at the clock's origin, long
// past, so every sleep ends at once.
TEST(Ticker, WaitReadsTheClockOnceATick) {
  using Time = Ticker::Clock::time_point;
  const std::vector<Time> script = {
      Time{},             // the start
      Time{} + 10'001us,  // on time: tick 1
      Time{} + 45ms,      // late: tick 4, ticks 2 and 3 dropped
      Time{} + 46ms,      // behind: read before sleeping, nothing due
      Time{} + 50'001us,  // tick 5, on waking
      Time{} + 60'001us,  // on time again: tick 6
      Time{} + 60'002us,  // takePending below
  };
  size_t reads = 0;
  Ticker ticker(10ms, [&] { return script.at(reads++); });
  Scope scope;
  for (size_t readsAfter : {2u, 3u, 5u, 6u}) {
    EXPECT_TRUE(ticker.wait(scope));
    EXPECT_EQ(reads, readsAfter);
  }
  Time next;
  ticker.takePending(&next);
  EXPECT_EQ(next, Time{} + 70ms);
}

// Behind the schedule, a tick that fell due during the last one's work is taken without a
// sleep. The schedule lies hours ahead of the real clock, so a sleep to the tick's deadline
// would last until the watchdog ends the scope.
TEST(Ticker, ATickDueWhileBehindIsTakenWithoutASleep) {
  using Time = Ticker::Clock::time_point;
  struct Case {
    const char* name;
    std::chrono::nanoseconds taken;  // when the first tick is taken, from the start
  } const cases[] = {
      {"taken just before the next is due", 2h - 10us},
      {"taken after a stall that dropped two ticks", 3h + 30min},
  };
  for (const Case& c : cases) {
    const Time start = Ticker::Clock::now();
    Time now = start;
    Ticker ticker(1h, [&] { return now; });
    Time next;
    now = start + c.taken;
    ASSERT_TRUE(ticker.takePending(&next)) << c.name;
    EXPECT_FALSE(ticker.takePending(&next)) << c.name;
    now = next + 1us;  // the next tick is due by the time the loop waits again
    Scope scope, finished;
    std::thread watchdog([&] {
      if (!finished.waitFor(60s)) scope.cancel();
    });
    EXPECT_TRUE(ticker.wait(scope)) << c.name;
    finished.cancel();
    watchdog.join();
  }
}

TEST(Ticker, WaitReturnsOnceATickFallsDue) {
  Scope scope;
  Ticker ticker(5ms);
  auto start = Ticker::Clock::now();
  EXPECT_TRUE(ticker.wait(scope));
  EXPECT_TRUE(ticker.wait(scope));
  EXPECT_GE(Ticker::Clock::now() - start, 10ms);
}

}  // namespace
}  // namespace keytick::platform
