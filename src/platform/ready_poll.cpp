#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/fatal.hpp"
#include "platform/ready.hpp"

namespace keytick::platform {
namespace {

constexpr size_t kMostAwaited = 4;

}  // namespace

int waitForAny(std::initializer_list<Awaited> awaited,
               std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (awaited.size() > kMostAwaited) fatal("poll: too many descriptors");
  pollfd fds[kMostAwaited];
  nfds_t count = 0;
  for (const Awaited& a : awaited)
    fds[count++] = {a.fd, static_cast<short>(a.write ? POLLOUT : POLLIN), 0};
  for (;;) {
    timespec left{};
    timespec* limit = nullptr;
    if (deadline != Clock::time_point::max()) {
      auto rest = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
      left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      limit = &left;
    }
    int n = ::ppoll(fds, count, limit, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("poll: " + errnoText(errno));
    if (n == 0) return kDeadlinePassed;
    // Any event counts, POLLHUP and POLLERR included: the next read or write tells what it is.
    for (nfds_t i = 0; i < count; ++i)
      if (fds[i].revents != 0) return static_cast<int>(i);
  }
}

bool hungUp(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

}  // namespace keytick::platform
