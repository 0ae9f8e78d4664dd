#include "platform/scope.hpp"

#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "test/in_call.hpp"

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

// A cancel may come at any moment of a waitOnce, just before its sleep begins among them: the
// sleep must end all the same, long before its deadline.
TEST(Scope, WaitOnceEndsAtACancelAtAnyMomentOfIt) {
  constexpr auto kDeadline = 60min;
  std::mt19937 spins(7);
  for (int round = 0; round < 2000; ++round) {
    Scope root;
    Scope child = root.child();
    ASSERT_FALSE(child.waitOnce(Scope::Clock::now())) << "a deadline passed already";
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      root.cancel();
    });
    // The cancel's signal lands somewhere within the first microseconds after go.
    unsigned spin = spins() % 1000;
    auto start = Scope::Clock::now();
    go.store(true);
    std::atomic<unsigned> spun{0};
    while (spun.fetch_add(1, std::memory_order_relaxed) < spin) {
    }
    while (!child.waitOnce(start + kDeadline)) {
    }
    auto waited = Scope::Clock::now() - start;
    canceller.join();
    // Only a missed cancel waits out the deadline; anything short of it is the cancel's doing.
    ASSERT_LT(waited, kDeadline / 2) << "round " << round << ": the cancel was missed";
  }
}

// A thread is listed with one scope at a time and leaves its list when it ends, so that a later
// cancel signals no thread that has gone.
TEST(Scope, ACancelAfterTheSleepersEndedSignalsNobody) {
  std::vector<Scope> scopes(3);
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 8; ++i) {
    sleepers.emplace_back([&scopes, i] {
      for (const Scope& scope : scopes) scope.waitOnce(Scope::Clock::now() + 1ms);
      scopes[static_cast<size_t>(i) % scopes.size()].waitOnce(Scope::Clock::now());
    });
  }
  for (auto& t : sleepers) t.join();
  for (const Scope& scope : scopes) scope.cancel();
  EXPECT_TRUE(scopes[0].waitOnce(Scope::Clock::now() + 1h));
}

// A cancel wakes a listed thread in its sleep only: a call between two sleeps, such as the
// write of a tick's line, goes on undisturbed.
TEST(Scope, ACancelLeavesAListedThreadOutsideItsSleepAlone) {
  Scope root;
  Pipe pipe = makePipe();
  std::promise<pid_t> tid;
  auto reader = std::async(std::launch::async, [&] {
    root.waitOnce(Scope::Clock::now() + 1ms);  // listed from here on
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    char byte;
    ssize_t n = ::read(pipe.readEnd.get(), &byte, 1);
    return n < 0 ? -errno : static_cast<int>(n);
  });
  pid_t reading = tid.get_future().get();
  ASSERT_TRUE(test::waitUntilInCall(reading, SYS_read));
  root.cancel();
  // A signal, had one been sent, ends the read before the byte comes.
  ASSERT_TRUE(test::waitUntilSignalsTaken(reading));
  ASSERT_EQ(::write(pipe.writeEnd.get(), "x", 1), 1);
  EXPECT_EQ(reader.get(), 1) << "the read was interrupted";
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
