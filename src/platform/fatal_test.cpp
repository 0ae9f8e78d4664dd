#include "platform/fatal.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace keytick::platform {
namespace {

TEST(Cleanup, RunsInnermostFirstOnReturnAndOnFailure) {
  for (bool fail : {false, true}) {
    std::string order;
    Cleanup cleanup;
    try {
      cleanup.guard([&] {
        cleanup.push([&] { order += "1"; });
        cleanup.push([&] { order += "2"; });
        if (fail) fatal("body");
      });
      EXPECT_FALSE(fail);
    } catch (const Fatal& f) {
      EXPECT_TRUE(fail);
      EXPECT_STREQ(f.what(), "body");
    }
    EXPECT_EQ(order, "21");
  }
}

TEST(Cleanup, AFailingStepDoesNotStopTheOthersAndTheLastFailureWins) {
  std::string order;
  Cleanup cleanup;
  try {
    cleanup.guard([&] {
      cleanup.push([&] { order += "1"; });
      cleanup.push([&] { fatal("outer step"); });
      cleanup.push([&] { fatal("inner step"); });
      fatal("body");
    });
    ADD_FAILURE();
  } catch (const Fatal& f) {
    EXPECT_STREQ(f.what(), "outer step");
  }
  EXPECT_EQ(order, "1");
}

TEST(Fatal, ErrnoTextStartsInLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  try {
    fatalErrno("read", "/tmp", EISDIR);
  } catch (const Fatal& f) {
    EXPECT_STREQ(f.what(), "read /tmp: is a directory");
  }
}

}  // namespace
}  // namespace keytick::platform
