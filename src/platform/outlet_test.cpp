#include "platform/outlet.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>

#include "platform/cut_short.hpp"
#include "platform/scope.hpp"

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;
using Result = Outlet::Result;

struct PipeEnds {
  int read = -1, write = -1;
  PipeEnds() {
    int fds[2];
    if (::pipe(fds) == 0) std::tie(read, write) = std::pair(fds[0], fds[1]);
  }
  ~PipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Fills the pipe through its own, blocking descriptor, without blocking.
  void fill() const {
    int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (::write(write, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write, F_SETFL, flags);
  }
};

// The shell shares the description behind standard error: it must stay blocking.
TEST(Outlet, LeavesTheOtherDescriptorBlocking) {
  PipeEnds pipe;
  Outlet out(pipe.write);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.write("line\n", -1), Result::Written);
  EXPECT_EQ(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK, 0);
}

// The read end of a pipe reopened for writing took every line; waiting for room there, which
// its read end never reports, would hang.
TEST(Outlet, ADescriptorNotOpenForWritingFailsAtOnce) {
  PipeEnds pipe;
  Outlet out(pipe.read);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.write("line\n", -1), Result::Failed);
  EXPECT_EQ(out.error(), EBADF);
  pollfd p{pipe.read, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the pipe got bytes";
}

TEST(Outlet, AFullPipeWaitsForTheWakeUpOrTheDeadline) {
  PipeEnds pipe;
  pipe.fill();
  Outlet out(pipe.write);
  Scope ctx;
  ctx.cancel();
  EXPECT_EQ(out.write("line\n", ctx.doneFd()), Result::Woken);

  auto start = Outlet::Clock::now();
  EXPECT_EQ(out.write("line\n", -1, start + 30ms), Result::Woken);
  EXPECT_GE(Outlet::Clock::now() - start, 30ms);
}

// A slow reader slows the writer down; nothing is lost.
TEST(Outlet, AFullPipeLosesNothingOnceTheReaderReadsAgain) {
  PipeEnds pipe;
  pipe.fill();
  Outlet out(pipe.write);
  std::string line(100, 'k');
  line += '\n';
  auto reader = std::async(std::launch::async, [&] {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe.read, buffer, sizeof buffer)) > 0) all.append(buffer, size_t(n));
    return all;
  });
  Scope live;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(out.write(line, live.doneFd()), Result::Written);
  out.close();
  ::close(pipe.write);
  pipe.write = -1;
  std::string all = reader.get();
  ASSERT_GE(all.size(), 1000 * line.size());
  EXPECT_EQ(all.substr(all.size() - 1000 * line.size()).find('x'), std::string::npos);
}

// A stop that comes once part of a line is written leaves the rest 200 ms, so that the
// line is not torn: completed when the reader takes it in time, left as it is otherwise, and
// the file then known as one whose reader takes nothing. The
// line is longer than the pipe holds, so that it is still being written when the test has read
// its first part, whether the write waits for room or blocks in the write.
TEST(Outlet, AWakeUpLeavesALineBegunTheReadersGrace) {
  std::string line(3 * 64 * 1024, 'k');
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "the reader takes the rest" : "nobody reads");
    PipeEnds pipe;
    Outlet out(pipe.write);
    Scope live;
    auto writer = std::async(std::launch::async, [&] { return out.write(line, live.doneFd()); });
    char page[4096];
    ssize_t n = ::read(pipe.read, page, sizeof page);
    ASSERT_GT(n, 0) << "the line's first part";
    auto start = Outlet::Clock::now();
    live.cancel();
    cutShortBlockedCalls();  // as a stop does, for a write that blocks
    size_t taken = static_cast<size_t>(n);
    while (reads && taken < line.size() && (n = ::read(pipe.read, page, sizeof page)) > 0)
      taken += static_cast<size_t>(n);
    Result r = writer.get();
    if (reads) {
      EXPECT_EQ(r, Result::Written);
      EXPECT_EQ(taken, line.size());
    } else {
      EXPECT_EQ(r, Result::Woken);
      EXPECT_GE(Outlet::Clock::now() - start, 200ms);
    }
    // A reader who let the grace run out has had the one grace a stop leaves: a report onto the
    // same file after it (the shutdown line) gets none of its own.
    EXPECT_EQ(Outlet(pipe.write).foundUnread(), !reads);
  }
}

TEST(Outlet, TellsAClosedPipeFromOtherErrors) {
  ::signal(SIGPIPE, SIG_IGN);
  PipeEnds pipe;
  ::close(pipe.read);
  pipe.read = -1;
  EXPECT_EQ(Outlet(pipe.write).write("x\n", -1), Result::Closed);

  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(Outlet(full).write("x\n", -1), Result::Failed);
  ::close(full);

  Outlet none(-1);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error(), EBADF);
}

}  // namespace
}  // namespace keytick::platform
