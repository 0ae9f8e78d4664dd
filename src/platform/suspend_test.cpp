#include "platform/suspend.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

namespace keytick::platform {
namespace {

const char* name(Resumption how) { return how == Resumption::Continue ? "switched" : "ended"; }

// The keyboard device registers after the terminal: its keys are lifted first, and the
// terminal is switched again before anything is pressed.
TEST(Suspend, ReleasesLatestFirstAndResumesEarliestFirst) {
  std::string log;
  SuspendHook terminal([&] { log += "terminal back, "; },
                       [&](Resumption how) { log += std::string("terminal ") + name(how) + ", "; });
  std::optional<SuspendHook> gone;
  gone.emplace([&] { log += "gone, "; }, [&](Resumption) { log += "gone, "; });
  SuspendHook keyboard([&] { log += "keys lifted, "; }, [&](Resumption) { log += "keys free"; });
  gone.reset();
  Suspension{[&] { log += "stopped, "; }, [] { return true; }, [] { return false; }}.run();
  EXPECT_EQ(log, "keys lifted, terminal back, stopped, terminal switched, keys free");
  log.clear();
  releaseAll();
  EXPECT_EQ(log, "keys lifted, terminal back, ");
}

// Each time the process continues: a stop request that came meanwhile wins; a terminal not in
// its foreground stops it again (when the system would stop it at all) before anything resumes.
TEST(Suspend, ResumesOnlyWhenNoStopCameAndEveryDeviceIsReady) {
  struct Case {
    const char* name;
    std::deque<bool> foreground;     // the terminal's answer, each time it is asked
    std::deque<bool> stopRequested;  // a stop request pending, each time the process continues
    std::deque<bool> stoppedAgain;   // whether each stop again happens
    std::string want;
  } cases[] = {
      {"fg", {true}, {false}, {}, "stop, terminal switched"},
      {"kill %1: SIGTERM, then SIGCONT", {}, {true}, {}, "stop, terminal ended"},
      {"bg, then fg", {false, true}, {false, false}, {true}, "stop, stop again, terminal switched"},
      {"bg, then kill %1", {false}, {false, true}, {true}, "stop, stop again, terminal ended"},
      {"bg where nobody could continue keytick",
       {false},
       {false},
       {false},
       "stop, stop again, terminal switched"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    auto next = [](std::deque<bool>& answers) {
      EXPECT_FALSE(answers.empty()) << "asked once too often";
      if (answers.empty()) return false;
      bool answer = answers.front();
      answers.pop_front();
      return answer;
    };
    SuspendHook terminal([] {},
                         [&](Resumption how) { log += std::string("terminal ") + name(how); },
                         [&] { return next(c.foreground); });
    SuspendHook keyboard([] {}, [](Resumption) {});  // always ready
    Suspension{[&] { log += "stop, "; },
               [&] {
                 log += "stop again, ";
                 return next(c.stoppedAgain);
               },
               [&] { return next(c.stopRequested); }}
        .run();
    EXPECT_EQ(log, c.want);
    EXPECT_TRUE(c.foreground.empty() && c.stopRequested.empty() && c.stoppedAgain.empty())
        << "an answer left unasked";
  }
}

}  // namespace
}  // namespace keytick::platform
