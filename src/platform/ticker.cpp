#include "platform/ticker.hpp"

#include <ctime>

#include "platform/fatal.hpp"
#include "platform/hot.hpp"

namespace keytick::platform {

static_assert(std::is_same_v<Ticker::Clock::duration, std::chrono::nanoseconds>);

Ticker::Ticker(std::chrono::nanoseconds interval, Now now)
    : interval_(interval), now_(std::move(now)) {
  if (interval_.count() <= 0) fatal("non-positive interval for NewTicker");
  start_ = readClock();
}

KEYTICK_HOT Ticker::Clock::time_point Ticker::readClock() const {
  if (now_) return now_();
#if KEYTICK_HAVE_MONOTONIC_STEADY_CLOCK
  // The steady clock is CLOCK_MONOTONIC here; read straight from the C library rather than
  // through the C++ library's code, which lies on a page of its own.
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#else
  return Clock::now();
#endif
}

bool Ticker::takePending(Clock::time_point* next) {
  if (take(readClock())) return true;
  *next = nextDue();
  return false;
}

}  // namespace keytick::platform
