#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/hot.hpp"
#include "platform/scope.hpp"

namespace keytick::platform {

// Ticks due at start + k * interval (k >= 1) on the monotonic clock. At most one tick waits to
// be consumed: ticks that fall due while one is waiting are dropped, so after a stall the next
// wait returns at once and later ones follow the schedule fixed at the start. A tick due past
// the end of the clock's range never comes.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // interval > 0; fatal "non-positive interval for NewTicker" otherwise. now is the clock; when
  // empty, Clock::now, called directly.
  explicit Ticker(std::chrono::nanoseconds interval, Now now = {});

  // Consumes the pending tick if there is one; otherwise the due time of the next tick
  // (Clock::time_point::max() when it never comes). Returns true when a tick was consumed.
  bool takePending(Clock::time_point* next);

  // Waits until a tick is pending or ctx is done and consumes what woke it: true for a tick,
  // false for the end of ctx. When both are ready, either may be taken. Defined here, with take
  // and nextDue, so that the tick loop's code takes them in.
  KEYTICK_HOT bool wait(const Scope& ctx) {
    // The deadline follows from the schedule, so the clock is read once a tick: on waking, to
    // find which tick is due. Behind the schedule, it is read before sleeping instead, as the next
    // tick is likely due already and a sleep would only end at once, a system call for nothing.
    for (;;) {
      if (behind_) {
        if (ctx.done()) return false;
        if (take(readClock())) return true;
      }
      if (ctx.waitOnce(nextDue())) return false;
      if (take(readClock())) return true;
    }
  }

 private:
  Clock::time_point readClock() const;

  // A tick taken with less than this left before the next is taken as behind: the tick's own
  // work is likely to outlast what is left, and a clock read costs far less than a sleep.
  static constexpr int64_t kShortWaitNs = 50'000;

  // Consumes the latest tick due at now, if one is; true when it did.
  bool take(Clock::time_point now) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
    int64_t due = elapsed.count() / interval_.count();  // ticks fallen due so far
    if (due <= consumed_) return false;
    // Behind when ticks were dropped, or when the next one falls due within a short wait.
    int64_t left = interval_.count() - elapsed.count() % interval_.count();
    behind_ = due > consumed_ + 1 || left < kShortWaitNs;
    consumed_ = due;  // one is taken, the others are dropped
    return true;
  }

  // The due time of the tick after the latest consumed one.
  Clock::time_point nextDue() const {
    // start + interval * (k + 1), unless that lies past the clock's range.
    int64_t k, offset, at;
    if (__builtin_add_overflow(consumed_, 1, &k) ||
        __builtin_mul_overflow(interval_.count(), k, &offset) ||
        __builtin_add_overflow(start_.time_since_epoch().count(), offset, &at))
      return Clock::time_point::max();
    return Clock::time_point(std::chrono::nanoseconds(at));
  }

  std::chrono::nanoseconds interval_;
  Now now_;
  Clock::time_point start_;
  int64_t consumed_ = 0;  // index k of the latest tick consumed or dropped
  bool behind_ = false;   // the latest tick was taken late: ticks dropped, or the next one near
};

}  // namespace keytick::platform
