#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/fatal.hpp"
#include "platform/ready.hpp"

namespace keytick::platform {

const bool kWaitTakesAnyDescriptor = false;

// select rather than poll: this system's poll does not wait on terminal devices. An fd_set
// holds descriptors below FD_SETSIZE only; a larger one would be written past its end.
int waitForAny(std::initializer_list<Awaited> awaited,
               std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  int top = -1;
  for (const Awaited& a : awaited) {
    if (a.fd >= FD_SETSIZE)
      fatal("select: descriptor " + std::to_string(a.fd) + " is past FD_SETSIZE (" +
            std::to_string(FD_SETSIZE) + ")");
    top = std::max(top, a.fd);
  }
  for (;;) {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    // A negative descriptor is left out, as poll leaves it.
    for (const Awaited& a : awaited)
      if (a.fd >= 0) FD_SET(a.fd, a.write ? &writable : &readable);
    timeval left{};
    timeval* limit = nullptr;
    if (deadline != Clock::time_point::max()) {
      auto rest = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      auto us = std::chrono::ceil<std::chrono::microseconds>(rest).count();
      left.tv_sec = static_cast<time_t>(us / 1'000'000);
      left.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
      limit = &left;
    }
    int n = ::select(top + 1, &readable, &writable, nullptr, limit);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("select: " + errnoText(errno));
    if (n == 0) return kDeadlinePassed;
    int i = 0;
    for (const Awaited& a : awaited) {
      if (a.fd >= 0 && FD_ISSET(a.fd, a.write ? &writable : &readable)) return i;
      ++i;
    }
  }
}

}  // namespace keytick::platform
