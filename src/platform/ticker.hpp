#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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
  // false for the end of ctx. When both are ready, either may be taken.
  bool wait(const Scope& ctx);

 private:
  Clock::time_point readClock() const;
  // Consumes the latest tick due at now, if one is; true when it did.
  bool take(Clock::time_point now);
  // The due time of the tick after the latest consumed one.
  Clock::time_point nextDue() const;

  std::chrono::nanoseconds interval_;
  Now now_;
  Clock::time_point start_;
  int64_t consumed_ = 0;  // index k of the latest tick consumed or dropped
  bool behind_ = false;   // ticks were dropped when the latest was taken
};

}  // namespace keytick::platform
