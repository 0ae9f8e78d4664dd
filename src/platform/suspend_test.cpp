#include "platform/suspend.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace keytick::platform {
namespace {

// The keyboard device registers after the terminal: its keys are lifted first, and the
// terminal is switched again before anything is pressed.
TEST(Suspend, ReleasesLatestFirstAndResumesEarliestFirst) {
  std::string log;
  SuspendHook terminal([&] { log += "terminal back, "; }, [&] { log += "terminal switched, "; });
  std::optional<SuspendHook> gone;
  gone.emplace([&] { log += "gone, "; }, [&] { log += "gone, "; });
  SuspendHook keyboard([&] { log += "keys lifted, "; }, [&] { log += "keys free"; });
  gone.reset();
  suspendWith([&] { log += "stopped, "; });
  EXPECT_EQ(log, "keys lifted, terminal back, stopped, terminal switched, keys free");
  log.clear();
  releaseAll();
  EXPECT_EQ(log, "keys lifted, terminal back, ");
}

}  // namespace
}  // namespace keytick::platform
