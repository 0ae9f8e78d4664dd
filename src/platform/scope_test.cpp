#include "platform/scope.hpp"

#include <gtest/gtest.h>
#include <sys/select.h>

#include <thread>

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;

bool readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval zero{0, 0};
  return select(fd + 1, &set, nullptr, nullptr, &zero) == 1;
}

TEST(Scope, CancelEndsTheScopeAndItsChildrenButNotItsParent) {
  Scope root;
  Scope child = root.child();
  Scope grandchild = child.child();
  EXPECT_EQ(root.err(), "");
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err(), "context canceled");
  root.cancel();
  root.cancel();  // a second cancel is harmless
  EXPECT_TRUE(root.child().done()) << "a child of an ended scope starts ended";
}

TEST(Scope, WaitWakesOnCancelFromAnotherThread) {
  Scope root;
  Scope child = root.child();
  EXPECT_FALSE(child.waitFor(1ms));
  std::thread canceller([&] { root.cancel(); });
  child.wait();
  canceller.join();
  EXPECT_TRUE(child.waitFor(1h));
}

TEST(Scope, DoneFdTurnsReadableAtCancel) {
  Scope root;
  Scope child = root.child();
  int fd = child.doneFd();
  EXPECT_EQ(child.doneFd(), fd) << "one descriptor per scope";
  EXPECT_FALSE(readable(fd));
  root.cancel();
  EXPECT_TRUE(readable(fd));
  Scope late = root.child();
  EXPECT_TRUE(readable(late.doneFd())) << "asked for after the end";
}

}  // namespace
}  // namespace keytick::platform
