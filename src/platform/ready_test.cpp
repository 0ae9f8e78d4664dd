#include "platform/ready.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "platform/fd.hpp"

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe whose ends sit at the given descriptor numbers (or wherever they fall, for -1).
struct NumberedPipe {
  UniqueFd read, write;
  NumberedPipe(int readAt = -1, int writeAt = -1) {
    Pipe p = makePipe();
    read = moveTo(std::move(p.readEnd), readAt);
    write = moveTo(std::move(p.writeEnd), writeAt);
  }
  static UniqueFd moveTo(UniqueFd fd, int at) {
    if (at < 0) return fd;
    if (::dup2(fd.get(), at) != at) return {};
    return UniqueFd(at);
  }
  void fill() const {
    ::fcntl(write.get(), F_SETFL, O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (::write(write.get(), chunk.data(), chunk.size()) > 0) {
    }
  }
};

// Descriptors past FD_SETSIZE (1024) are what a parent that leaves many open hands keytick;
// an fd_set would be written past its end.
TEST(WaitForAny, WaitsOnDescriptorsPastOneThousandAndTwentyFour) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2100) GTEST_SKIP() << "hard limit";
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2100);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  {
    NumberedPipe wake(1500, 1501), data(2000, 2001);
    ASSERT_TRUE(wake.read && data.read);
    auto start = Clock::now();
    EXPECT_EQ(waitForAny({{wake.read.get()}, {data.read.get()}}, start + 20ms), kDeadlinePassed);
    EXPECT_GE(Clock::now() - start, 20ms);
    writeAll(data.write.get(), "x");
    EXPECT_EQ(waitForAny({{wake.read.get()}, {data.read.get()}}), 1);
    writeAll(wake.write.get(), "x");
    EXPECT_EQ(waitForAny({{wake.read.get()}, {data.read.get()}}), 0) << "the first listed wins";
    EXPECT_EQ(waitForAny({{data.write.get(), true}}), 0) << "room to write";
  }
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(WaitForAny, AFullPipeIsNotReadyToWriteAndItsEndIsReadyToRead) {
  NumberedPipe pipe;
  pipe.fill();
  NumberedPipe wake;
  auto start = Clock::now();
  EXPECT_EQ(waitForAny({{wake.read.get()}, {pipe.write.get(), true}}, start + 20ms),
            kDeadlinePassed);
  EXPECT_GE(Clock::now() - start, 20ms);
  // A deadline already past returns at once, without waiting.
  EXPECT_EQ(waitForAny({{pipe.write.get(), true}}, start), kDeadlinePassed);

  NumberedPipe ended;
  ended.write.reset();
  EXPECT_EQ(waitForAny({{wake.read.get()}, {ended.read.get()}}), 1) << "end of input";
}

}  // namespace
}  // namespace keytick::platform
