#include "device/output/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "test/fatal_text.hpp"

namespace keytick::output {
namespace {

std::string drain(int fd) {
  std::string all;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return all;
}

TEST(Writer, WritesTheCharactersOfTheKeysAsOneLinePerPress) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::Scope ctx;
  auto writer = NewWriter(ctx, platform::Outlet(fds[1]));
  ::close(fds[1]);  // the writer has a descriptor of its own
  writer->Press({key::A, key::Undef, key::N1});
  writer->Press({});
  writer->Press({key::K});
  writer->Close();
  writer->Press({key::B});                 // after Close: dropped, no crash
  EXPECT_EQ(drain(fds[0]), "a?1\n\nk\n");  // drain ends: Close closed the write end
  ::close(fds[0]);
  EXPECT_FALSE(ctx.done());
}

// A reader gone away (`keytick 2>&1 | head -3`) is a stop request; any other write error ends
// keytick with the system's reason, since a text device that writes nothing has failed.
TEST(Writer, AClosedPipeStopsAndOtherWriteErrorsAreFatal) {
  ::signal(SIGPIPE, SIG_IGN);  // as keytick's main does
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  platform::Scope closedPipe;
  auto writer = NewWriter(closedPipe, platform::Outlet(fds[1]));
  ::close(fds[1]);
  writer->Press({key::A});
  EXPECT_TRUE(closedPipe.done());
  writer->Close();

  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  platform::Scope fullDisk;
  writer = NewWriter(fullDisk, platform::Outlet(full));
  ::close(full);
  EXPECT_EQ(test::fatalText([&] { writer->Press({key::A}); }),
            "write /dev/stderr: no space left on device");
  EXPECT_FALSE(fullDisk.done());
  writer->Close();
}

}  // namespace
}  // namespace keytick::output
