#include "platform/socket.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/fatal.hpp"

namespace keytick::platform {
namespace {

// Both descriptors for poll: fd with events, and the scope's, readable once it is done.
// Returns the revents of fd, 0 when the scope ended first.
short pollWithScope(const Scope& ctx, int fd, short events) {
  pollfd fds[] = {{fd, events, 0}, {ctx.doneFd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) fatal("poll: " + errnoText(errno));
  }
  if (fds[1].revents != 0) return 0;
  return fds[0].revents;
}

}  // namespace

UniqueFd connectStream(const Scope& ctx, const sockaddr* address, socklen_t length, int* err) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    *err = errno;
    return {};
  }
  int result;
  do result = ::connect(fd.get(), address, length);
  while (result != 0 && errno == EINTR);
  if (result == 0) return fd;
  if (errno != EINPROGRESS) {
    *err = errno;
    return {};
  }
  if (pollWithScope(ctx, fd.get(), POLLOUT) == 0) {
    *err = ECANCELED;
    return {};
  }
  socklen_t size = sizeof *err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, err, &size) != 0) *err = errno;
  if (*err != 0) return {};
  return fd;
}

Sent sendAll(const Scope& ctx, int fd, const void* bytes, size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      at += n;
      size -= static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(ctx, fd, POLLOUT)) return Sent::Dropped;
    } else if (errno != EINTR) {
      return Sent::Lost;
    }
  }
  return Sent::All;
}

bool waitReady(const Scope& ctx, int fd, short events) {
  return pollWithScope(ctx, fd, events) != 0;
}

bool waitReadyUntil(int fd, short events, Scope::Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Scope::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) fatal("poll: " + errnoText(errno));
  }
}

ShutdownOnCancel::ShutdownOnCancel(const Scope& ctx, int socket)
    : socket_(::fcntl(socket, F_DUPFD_CLOEXEC, 0)), stop_(makePipe()) {
  if (!socket_) fatal("dup: " + errnoText(errno));
  // Made here, where a failure is the caller's to report, not in the watcher.
  int done = ctx.doneFd();
  watcher_ = startThread([this, ctx, done] {
    // Woken by the scope (shut the socket down) or by the destructor (leave it alone).
    pollfd fds[] = {{stop_.readEnd.get(), POLLIN, 0}, {done, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) fatal("poll: " + errnoText(errno));
    }
    if (fds[0].revents == 0) ::shutdown(socket_.get(), SHUT_RDWR);
  });
}

ShutdownOnCancel::~ShutdownOnCancel() {
  writeAll(stop_.writeEnd.get(), std::string_view("", 1));
  watcher_.join();
}

}  // namespace keytick::platform
