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

KEYTICK_HOT bool Ticker::take(Clock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  int64_t due = elapsed.count() / interval_.count();  // ticks fallen due so far
  if (due <= consumed_) return false;
  behind_ = due > consumed_ + 1;
  consumed_ = due;  // one is taken, the others are dropped
  return true;
}

KEYTICK_HOT Ticker::Clock::time_point Ticker::nextDue() const {
  // start + interval * (k + 1), unless that lies past the clock's range.
  int64_t k, offset, at;
  if (__builtin_add_overflow(consumed_, 1, &k) ||
      __builtin_mul_overflow(interval_.count(), k, &offset) ||
      __builtin_add_overflow(start_.time_since_epoch().count(), offset, &at))
    return Clock::time_point::max();
  return Clock::time_point(std::chrono::nanoseconds(at));
}

bool Ticker::takePending(Clock::time_point* next) {
  if (take(readClock())) return true;
  *next = nextDue();
  return false;
}

KEYTICK_HOT bool Ticker::wait(const Scope& ctx) {
  // The deadline follows from the schedule, so the clock is read once a tick: on waking, to find
  // which tick is due. Behind the schedule, it is read before sleeping instead, as the next tick
  // is likely due already and the sleep would end at once.
  for (;;) {
    if (behind_) {
      if (ctx.done()) return false;
      if (take(readClock())) return true;
    }
    if (ctx.waitOnce(nextDue())) return false;
    if (take(readClock())) return true;
  }
}

}  // namespace keytick::platform
