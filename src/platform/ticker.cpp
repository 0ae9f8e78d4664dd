#include "platform/ticker.hpp"

#include "platform/fatal.hpp"

namespace keytick::platform {

static_assert(std::is_same_v<Ticker::Clock::duration, std::chrono::nanoseconds>);

Ticker::Ticker(std::chrono::nanoseconds interval, Now now)
    : interval_(interval), now_(std::move(now)) {
  if (interval_.count() <= 0) fatal("non-positive interval for NewTicker");
  start_ = now_();
}

bool Ticker::takePending(Clock::time_point* next) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - start_);
  int64_t due = elapsed.count() / interval_.count();  // ticks fallen due so far
  if (due > consumed_) {
    consumed_ = due;  // one is taken, the others are dropped
    return true;
  }
  // start + interval * (k + 1), unless that lies past the clock's range.
  int64_t k, offset, at;
  if (__builtin_add_overflow(consumed_, 1, &k) ||
      __builtin_mul_overflow(interval_.count(), k, &offset) ||
      __builtin_add_overflow(start_.time_since_epoch().count(), offset, &at))
    *next = Clock::time_point::max();
  else
    *next = Clock::time_point(std::chrono::nanoseconds(at));
  return false;
}

bool Ticker::wait(const Scope& ctx) {
  for (;;) {
    if (ctx.done()) return false;
    Clock::time_point next;
    if (takePending(&next)) return true;
    if (ctx.waitUntil(next)) return false;
  }
}

}  // namespace keytick::platform
