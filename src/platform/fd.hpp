#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace keytick::platform {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Calls call again for as long as it fails with EINTR (returns below 0 with that errno);
// returns its last result.
template <typename Call>
auto retryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Writes all of bytes, retrying after signals; a failing write ends it silently, for output
// whose loss nobody could be told about.
void writeAll(int fd, std::string_view bytes);

// A pipe whose ends are closed on exec, typically woken by writing one byte to writeEnd.
// Fatal "pipe: reason" or "fcntl: reason" when it cannot be made.
struct Pipe {
  UniqueFd readEnd, writeEnd;
};
Pipe makePipe();

}  // namespace keytick::platform
