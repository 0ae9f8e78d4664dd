#include "platform/cut_short.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "platform/fd.hpp"
#include "test/in_call.hpp"

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;
using Clock = CutShort::Clock;

// A blocking write end with no room left, as a terminal nobody reads.
Pipe fullPipe() {
  Pipe pipe = makePipe();
  int flags = ::fcntl(pipe.writeEnd.get(), F_GETFL);
  ::fcntl(pipe.writeEnd.get(), F_SETFL, flags | O_NONBLOCK);
  std::string chunk(4096, 'x');
  while (::write(pipe.writeEnd.get(), chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(pipe.writeEnd.get(), F_SETFL, flags);
  return pipe;
}

struct Outcome {
  ssize_t result;
  int error;
  bool cut;
};

// One blocking write under a CutShort, on a thread of its own, whose id goes to tid.
std::future<Outcome> blockedWrite(int fd, Clock::time_point deadline,
                                  std::promise<pid_t>* tid = nullptr,
                                  CutShort::By by = CutShort::By::StopOrDeadline) {
  return std::async(std::launch::async, [fd, deadline, tid, by] {
    if (tid != nullptr) tid->set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    CutShort guard(deadline, by);
    ssize_t n = ::write(fd, "line\n", 5);
    return Outcome{n, errno, guard.cut()};
  });
}

// Waits until the thread tid sits in a write; a cut before would change nothing.
bool waitUntilInWrite(pid_t tid) { return test::waitUntilInCall(tid, SYS_write); }

TEST(CutShort, TheDeadlineEndsABlockedWrite) {
  Pipe pipe = fullPipe();
  auto start = Clock::now();
  Outcome o = blockedWrite(pipe.writeEnd.get(), start + 30ms).get();
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.error, EINTR);
  EXPECT_TRUE(o.cut);
}

TEST(CutShort, AStopEndsEveryBlockedWrite) {
  Pipe first = fullPipe(), second = fullPipe();
  std::promise<pid_t> aTid, bTid;
  auto a = blockedWrite(first.writeEnd.get(), Clock::time_point::max(), &aTid);
  auto b = blockedWrite(second.writeEnd.get(), Clock::time_point::max(), &bTid);
  EXPECT_TRUE(waitUntilInWrite(aTid.get_future().get()));
  EXPECT_TRUE(waitUntilInWrite(bTid.get_future().get()));
  cutShortBlockedCalls();
  for (auto* f : {&a, &b}) {
    Outcome o = f->get();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, EINTR);
    EXPECT_TRUE(o.cut);
  }
}

// The grace a stop leaves a line begun may begin before that stop reaches every CutShort: the
// stop passes it by, and the write goes on once the reader takes some.
TEST(CutShort, AStopLeavesAGuardOfTheDeadlineOnlyAlone) {
  Pipe pipe = fullPipe();
  std::promise<pid_t> tid;
  auto w = blockedWrite(pipe.writeEnd.get(), Clock::now() + 1h, &tid, CutShort::By::DeadlineOnly);
  ASSERT_TRUE(waitUntilInWrite(tid.get_future().get()));
  cutShortBlockedCalls();
  char chunk[4096];
  ASSERT_EQ(::read(pipe.readEnd.get(), chunk, sizeof chunk), 4096);
  Outcome o = w.get();
  EXPECT_EQ(o.result, 5);
  EXPECT_FALSE(o.cut);
}

// A write that does not block is left alone, and a call after the CutShort is not cut.
TEST(CutShort, LeavesAWriteWithRoomAlone) {
  Pipe pipe = makePipe();
  {
    CutShort guard(Clock::now() + 1s);
    EXPECT_EQ(::write(pipe.writeEnd.get(), "x", 1), 1);
    EXPECT_FALSE(guard.cut());
  }
  cutShortBlockedCalls();  // nothing to cut: returns at once
}

}  // namespace
}  // namespace keytick::platform
