#pragma once

#include <chrono>
#include <ctime>

namespace keytick::platform {

// A deadline on the steady clock as an absolute time of CLOCK_MONOTONIC, which the steady clock
// reads on Linux, for the system's absolute-deadline waits. False when it lies before the
// clock's origin, that is, has passed already. Not for time_point::max(), which each wait
// spells its own way.
inline bool monotonicTimespec(std::chrono::steady_clock::time_point deadline, timespec* at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  if (ns.count() < 0) return false;
  at->tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  at->tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  return true;
}

}  // namespace keytick::platform
