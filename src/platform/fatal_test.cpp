#include "platform/fatal.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace keytick::platform {
namespace {

TEST(Fatal, ErrnoTextStartsInLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  try {
    fatalErrno("read", "/tmp", EISDIR);
  } catch (const Fatal& f) {
    EXPECT_STREQ(f.what(), "read /tmp: is a directory");
  }
}

// main reports every exception in one line instead of letting the runtime abort.
TEST(Fatal, EveryFailureHasAOneLineReport) {
  struct Row {
    std::exception_ptr failure;
    std::string report;
  } rows[] = {
      {std::make_exception_ptr(Fatal("remap must be char:char")), "remap must be char:char"},
      {std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category())),
       "resource temporarily unavailable"},
      {std::make_exception_ptr(std::runtime_error("Something else")), "something else"},
      {std::make_exception_ptr(42), "unknown failure"},
  };
  for (const auto& row : rows) EXPECT_EQ(failureText(row.failure), row.report);
}

}  // namespace
}  // namespace keytick::platform
