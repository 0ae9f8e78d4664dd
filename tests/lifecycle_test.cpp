#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "harness.hpp"

namespace keytick::test {
namespace {

const std::regex kShutdown(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n$)");

// Reads n lines of held keys and returns the time the last one came.
Clock::time_point readLines(Program& keytick, int n,
                            const std::regex& held = std::regex("[a-g]*")) {
  Clock::time_point last{};
  for (int i = 0; i < n; ++i) {
    auto l = keytick.line();
    if (!l) {
      ADD_FAILURE() << "no line " << i;
      return last;
    }
    EXPECT_TRUE(std::regex_match(l->text, held)) << l->text;
    last = l->at;
  }
  return last;
}

// Line n comes n intervals after keytick started, at the earliest, however late the machine
// runs it, and keytick starts after started. Later is only a hang once it is several times
// late.
void expectNthTick(Clock::time_point started, Clock::time_point line, int n,
                   Clock::duration interval) {
  EXPECT_GE(line - started, n * interval) << "line " << n << " too early";
  EXPECT_LT(line - started, 3 * n * interval) << "line " << n << " did not come";
}

void expectOrderlyStop(Program& keytick) {
  keytick.signal(SIGINT);
  std::string rest = keytick.rest();
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_TRUE(std::regex_search(rest, kShutdown)) << rest;
}

TEST(Lifecycle, PrintsHeldLettersEveryTickAndStopsOnInterrupt) {
  auto started = Clock::now();
  Program keytick({});
  bool sawEmpty = false;
  Clock::time_point last;
  for (int i = 0; i < 40; ++i) {
    auto l = keytick.line();
    ASSERT_TRUE(l) << "line " << i;
    EXPECT_TRUE(std::regex_match(l->text, std::regex("[a-g]*"))) << l->text;
    sawEmpty |= l->text.empty();
    last = l->at;
  }
  expectNthTick(started, last, 40, 50ms);
  EXPECT_TRUE(sawEmpty) << "a tick with nothing held prints an empty line";
  expectOrderlyStop(keytick);
}

TEST(Lifecycle, FollowsTheConfiguredInterval) {
  auto started = Clock::now();
  Program keytick({"MAIN_INTERVAL_DURATION=250ms"});
  expectNthTick(started, readLines(keytick, 8), 8, 250ms);
  expectOrderlyStop(keytick);
}

// The duration forms are the parser's own table; here a long interval, whose wait the interrupt
// must cut short, and one so short that lines flood.
TEST(Lifecycle, RunsAtLongAndShortIntervalsUntilInterrupted) {
  for (const char* text : {"1h30m", "300us"}) {
    Program keytick({std::string("MAIN_INTERVAL_DURATION=") + text});
    keytick.line(200ms);
    expectOrderlyStop(keytick);
  }
}

// The messages are the parser's and the ticker's own tables; here the two ways a bad interval
// ends the program, each with its one-line report and status 2.
TEST(Lifecycle, BadIntervalIsFatalWithAVisibleReport) {
  struct Case {
    std::string value;
    std::string report;
  };
  const Case cases[] = {
      // The text device is open by then; its own duplicate of standard error keeps the
      // report visible after it closes.
      {"", R"(panic: time: invalid duration "")"},
      {"0s", "panic: non-positive interval for NewTicker"},
  };
  for (const auto& c : cases) {
    Program keytick({"MAIN_INTERVAL_DURATION=" + c.value});
    EXPECT_EQ(keytick.rest(), c.report + "\n") << c.value;
    EXPECT_EQ(keytick.wait(), 2) << c.value;
  }
}

TEST(Lifecycle, SwitchesAreOnOnlyForExactlyTrueAndArgumentsAreIgnored) {
  for (const char* value : {"True", "TRUE", "1", "yes", "true ", ""}) {
    // None of these asks for the terminal or for key events: random letters on the text device.
    Program keytick(
        {std::string("OUTPUT_KEYBOARD=") + value, std::string("INPUT_KEYBOARD=") + value,
         std::string("INPUT_BUFFERED=") + value},
        Terminal::None, nullptr, {"--help", "-x", "OUTPUT_KEYBOARD=true"});
    readLines(keytick, 3);
    expectOrderlyStop(keytick);
  }
}

// Each of the signals that stop keytick stops it in order, and none of them cuts short the
// shutdown that another has begun.
TEST(Lifecycle, EveryStopSignalStopsInOrderAndLaterOnesAreAbsorbed) {
  const int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int first : stops) {
    SCOPED_TRACE(strsignal(first));
    Program keytick({});
    ASSERT_TRUE(keytick.line());
    keytick.signal(first);
    for (int later : stops) keytick.signal(later);
    std::string rest = keytick.rest();
    EXPECT_EQ(keytick.wait(), 0);
    EXPECT_TRUE(std::regex_search(rest, kShutdown)) << rest;
  }
}

// A reader that stops reading holds the ticks up, never a stop request.
TEST(Lifecycle, InterruptEndsItWhileStandardErrorIsFull) {
  Program keytick({"MAIN_INTERVAL_DURATION=1us"});
  // Nothing reads: keytick soon waits for room.
  ASSERT_TRUE(keytick.waitUntilInSelect());
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
}

// `keytick 2>&1 | head -3`: once nobody reads standard error, keytick stops in order.
TEST(Lifecycle, StopsOnceNobodyReadsStandardError) {
  Program keytick({});
  readLines(keytick, 3);
  keytick.closeErr();
  EXPECT_EQ(keytick.wait(), 0);
}

TEST(Lifecycle, IdlesBetweenTicks) {
  Program keytick({});
  ASSERT_TRUE(keytick.line());
  IdleCost cost(keytick);
  readLines(keytick, 60);  // three seconds
  // One wake-up a tick, 20 a second, and room for a sanitizer's thread of its own (ten); a
  // poll between ticks, even at the buffered source's 20 ms pace, would add 50.
  expectNoBusyWaiting(cost, 60);
  expectOrderlyStop(keytick);
}

TEST(Lifecycle, AnIntervalPastTheClocksRangeIdlesUntilInterrupted) {
  // The largest interval: its first tick lies past the end of the monotonic clock, which once
  // wrapped the deadline around into the past and spun a core.
  Program keytick({"MAIN_INTERVAL_DURATION=2562047h47m16.854775807s"});
  IdleCost cost(keytick);
  EXPECT_FALSE(keytick.line(2s)) << "no tick is due";
  // No wake-up at all but a sanitizer's thread of its own (ten a second).
  expectNoBusyWaiting(cost, 20);
  expectOrderlyStop(keytick);
}

}  // namespace
}  // namespace keytick::test
