#include "platform/fatal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keytick::platform {
namespace {

TEST(Cleanup, GuardRunsStepsInnermostFirstAndRethrowsTheLastFailure) {
  struct Case {
    const char* name;
    bool bodyFails;
    bool stepFails;
    const char* reported;  // nullptr: no failure
  };
  const Case cases[] = {
      // A void body used to fall through to an "unreachable" error after its clean-up.
      {"normal return", false, false, nullptr},
      {"failing body", true, false, "body"},
      {"a failing step replaces the body's failure", true, true, "step"},
  };
  for (const auto& c : cases) {
    std::string order;
    Cleanup cleanup;
    try {
      cleanup.guard([&] {
        cleanup.push([&] { order += "1"; });
        cleanup.push([&] {
          order += "2";
          if (c.stepFails) fatal("step");
        });
        if (c.bodyFails) fatal("body");
      });
      EXPECT_EQ(c.reported, nullptr) << c.name;
    } catch (const Fatal& failure) {
      ASSERT_NE(c.reported, nullptr) << c.name;
      EXPECT_STREQ(failure.what(), c.reported) << c.name;
    }
    EXPECT_EQ(order, "21") << c.name;
  }
}

}  // namespace
}  // namespace keytick::platform
