#include "platform/ticker.hpp"

#include "platform/fatal.hpp"

namespace keytick::platform {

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
  *next = start_ + interval_ * (consumed_ + 1);
  return false;
}

bool Ticker::wait(const Scope& ctx) {
  for (;;) {
    if (stopped_ || ctx.done()) return false;
    Clock::time_point next;
    if (takePending(&next)) return true;
    if (ctx.waitUntil(next)) return false;
  }
}

}  // namespace keytick::platform
