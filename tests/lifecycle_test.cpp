#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "harness.hpp"

namespace keytick::test {
namespace {

const std::regex kShutdown(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n$)");

// Reads n lines of held keys and returns the time from the first to the last.
Clock::duration span(Program& keytick, int n, const std::regex& held = std::regex("[a-g]*")) {
  std::optional<Line> first, last;
  for (int i = 0; i < n; ++i) {
    auto l = keytick.line();
    if (!l) {
      ADD_FAILURE() << "no line " << i;
      return {};
    }
    EXPECT_TRUE(std::regex_match(l->text, held)) << l->text;
    (first ? last : first) = l;
  }
  return last->at - first->at;
}

void expectOrderlyStop(Program& keytick) {
  keytick.signal(SIGINT);
  std::string rest = keytick.rest();
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_TRUE(std::regex_search(rest, kShutdown)) << rest;
}

TEST(Lifecycle, PrintsHeldLettersEveryTickAndStopsOnInterrupt) {
  Program keytick({});
  std::vector<std::string> texts;
  auto first = keytick.line();
  ASSERT_TRUE(first);
  bool sawEmpty = first->text.empty();
  Clock::time_point last = first->at;
  for (int i = 0; i < 40; ++i) {
    auto l = keytick.line();
    ASSERT_TRUE(l) << "line " << i;
    EXPECT_TRUE(std::regex_match(l->text, std::regex("[a-g]*"))) << l->text;
    sawEmpty |= l->text.empty();
    last = l->at;
  }
  // 40 periods of 50 ms; a loaded machine may stretch them, never shrink them much.
  EXPECT_GE(last - first->at, 1800ms);
  EXPECT_LE(last - first->at, 2600ms);
  EXPECT_TRUE(sawEmpty) << "a tick with nothing held prints an empty line";

  auto interrupted = Clock::now();
  expectOrderlyStop(keytick);
  EXPECT_LT(Clock::now() - interrupted, 1s);
}

TEST(Lifecycle, FollowsTheConfiguredInterval) {
  Program keytick({"MAIN_INTERVAL_DURATION=250ms"});
  auto elapsed = span(keytick, 9);  // eight periods
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LE(elapsed, 2600ms);
  expectOrderlyStop(keytick);
}

TEST(Lifecycle, AcceptsEveryDurationForm) {
  for (const char* text : {"1.5h", "1h30m", "300us", "2\xc2\xb5s", "2\xce\xbcs", "+10ms"}) {
    Program keytick({std::string("MAIN_INTERVAL_DURATION=") + text});
    // A long interval prints nothing yet; a short one floods: either way it runs on.
    keytick.line(200ms);
    expectOrderlyStop(keytick);
  }
}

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
      {"-1s", "panic: non-positive interval for NewTicker"},
      // The smallest duration, written with more fraction digits than a count holds.
      {"-9223372036.854775808999999999s", "panic: non-positive interval for NewTicker"},
      {"0", "panic: non-positive interval for NewTicker"},
      {"10 ms", R"(panic: time: unknown unit " ms" in duration "10 ms")"},
      {"5", R"(panic: time: missing unit in duration "5")"},
      {"1x", R"(panic: time: unknown unit "x" in duration "1x")"},
      {".", R"(panic: time: invalid duration ".")"},
      {"+", R"(panic: time: invalid duration "+")"},
      {"9223372036854775808ns", R"(panic: time: invalid duration "9223372036854775808ns")"},
      {"5\x01\x7f", "panic: time: unknown unit \"\\x01\x7f\" in duration \"5\\x01\x7f\""},
      {"5\xc2\xb5", R"(panic: time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"\xce\xbcs", R"(panic: time: invalid duration "\xce\xbcs")"},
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
    span(keytick, 3);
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
  span(keytick, 3);
  keytick.closeErr();
  EXPECT_EQ(keytick.wait(), 0);
}

TEST(Lifecycle, IdlesBetweenTicks) {
  Program keytick({});
  ASSERT_TRUE(keytick.line());
  ProcessorShare share(keytick);
  span(keytick, 61);  // three seconds
  double percent = share.now() * 100;
  // Sanitizers make each tick several times dearer; busy waiting would still take a whole core.
  EXPECT_LT(percent, kSanitized ? 5.0 : 1.0) << "share of one core in percent, start-up left out";
  expectOrderlyStop(keytick);
}

TEST(Lifecycle, AnIntervalPastTheClocksRangeIdlesUntilInterrupted) {
  // The largest interval: its first tick lies past the end of the monotonic clock, which once
  // wrapped the deadline around into the past and spun a core.
  Program keytick({"MAIN_INTERVAL_DURATION=2562047h47m16.854775807s"});
  ProcessorShare share(keytick);
  EXPECT_FALSE(keytick.line(2s)) << "no tick is due";
  double percent = share.now() * 100;
  EXPECT_LT(percent, kSanitized ? 5.0 : 1.0) << "share of one core in percent";
  expectOrderlyStop(keytick);
}

}  // namespace
}  // namespace keytick::test
