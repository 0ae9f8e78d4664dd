#include "platform/outlet.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;

// How long a report waits for a reader who takes nothing: a reader that reads at all takes a
// line within it.
constexpr auto kReportGrace = 200ms;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// A description of its own onto the pipe, FIFO or device behind fd, not blocking; -1 where the
// system cannot open it afresh (no /proc, a socket, a FIFO nobody reads).
int reopenNonBlocking(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
}

}  // namespace

Outlet::Outlet(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    return;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // Opened afresh rather than duplicated: the same file, a description of its own.
    if (int own = reopenNonBlocking(fd); own >= 0) {
      fd_.reset(own);
      mode_ = Mode::NonBlocking;
      return;
    }
  }
  fd_.reset(duplicate(fd));
  if (!fd_) {
    error_ = errno;
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Socket;
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    mode_ = Mode::Direct;
  } else {
    mode_ = Mode::Polled;
  }
}

Outlet::Result Outlet::write(std::string_view bytes, int wake, Clock::time_point deadline) {
  if (!fd_) return Result::Failed;
  while (!bytes.empty()) {
    if (mode_ == Mode::Polled && !waitForRoom(wake, deadline)) return Result::Woken;
    ssize_t n = mode_ == Mode::Socket ? ::send(fd_.get(), bytes.data(), bytes.size(), kSendFlags)
                                      : ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return Result::Closed;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Result::Failed;
      if (!waitForRoom(wake, deadline)) return Result::Woken;
      continue;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Result::Written;
}

bool Outlet::waitForRoom(int wake, Clock::time_point deadline) const {
  for (;;) {
    fd_set writable, readable;
    FD_ZERO(&writable);
    FD_ZERO(&readable);
    FD_SET(fd_.get(), &writable);
    if (wake >= 0) FD_SET(wake, &readable);
    timeval timeout{};
    timeval* limit = nullptr;
    if (deadline != Clock::time_point::max()) {
      auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(us / 1'000'000);
      timeout.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
      limit = &timeout;
    }
    // select rather than poll: poll does not work on terminal devices on every system.
    int r = ::select(std::max(fd_.get(), wake) + 1, &readable, &writable, nullptr, limit);
    if (r < 0 && errno == EINTR) continue;
    // A failing select leaves the write to find out what is wrong.
    if (r < 0) return true;
    if (r == 0) return false;
    if (wake >= 0 && FD_ISSET(wake, &readable)) return false;
    return true;
  }
}

void writeReport(std::string_view bytes) {
  Outlet out(STDERR_FILENO);
  if (out) {
    out.write(bytes, -1, Outlet::Clock::now() + kReportGrace);
  } else {
    writeAll(STDERR_FILENO, bytes);
  }
}

}  // namespace keytick::platform
