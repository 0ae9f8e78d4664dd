#include "platform/cleanup.hpp"

#include <gtest/gtest.h>

#include <new>

#include "platform/fatal.hpp"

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

// Out of memory is no Fatal, and the terminal must still be given back.
TEST(Cleanup, RunsForAnyExceptionAndRethrowsIt) {
  std::string order;
  Cleanup cleanup;
  EXPECT_THROW(cleanup.guard([&] {
    cleanup.push([&] { order += "1"; });
    throw std::bad_alloc();
  }),
               std::bad_alloc);
  EXPECT_EQ(order, "1");
}

}  // namespace
}  // namespace keytick::platform
