#include "device/output/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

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
  auto writer = NewWriter(platform::UniqueFd(fds[1]));
  writer->Press({key::A, key::Undef, key::N1});
  writer->Press({});
  writer->Press({key::K});
  writer->Close();
  writer->Press({key::B});                 // after Close: dropped, no crash
  EXPECT_EQ(drain(fds[0]), "a?1\n\nk\n");  // drain ends: Close closed the write end
  ::close(fds[0]);
}

TEST(Writer, DropsWriteErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);  // as keytick's main does
  auto writer = NewWriter(platform::UniqueFd(fds[1]));
  writer->Press({key::A});  // EPIPE
  writer->Close();
}

}  // namespace
}  // namespace keytick::output
