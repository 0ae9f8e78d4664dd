#include "platform/key_events/compositor_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace keytick::platform {
namespace {

TEST(PlainlyAnotherCompositor, OnlyAProcessNeitherTheCompositorNorItsChild) {
  int64_t self = ::getpid(), parent = ::getppid();
  struct Row {
    const char* what;
    int64_t owner, compositor;
    bool another;
  } rows[] = {
      {"the compositor itself", self, self, false},
      // A wrapper listens at the socket and runs the compositor as its child.
      {"a child of the compositor", self, parent, false},
      {"the compositor's parent", parent, self, true},
      {"unknown owner", 0, self, false},
      {"unknown compositor", self, 0, false},
      // A process that is gone: the system cannot say, so the way is taken.
      {"no such process", 0x7ffffff0, self, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(plainlyAnotherCompositor(row.owner, row.compositor), row.another) << row.what;
  }
}

}  // namespace
}  // namespace keytick::platform
