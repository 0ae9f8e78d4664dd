#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace keytick::platform {

// A cancellation scope: live until cancelled, then done for good. A child ends when its parent
// ends or when it is cancelled itself. Copies share one scope. Safe for use from several threads.
class Scope {
 public:
  using Clock = std::chrono::steady_clock;

  // A new root scope.
  Scope();

  // A new child of this scope.
  Scope child() const;

  void cancel() const;
  bool done() const { return done_->load(std::memory_order_acquire) != 0; }

  // "" while live, "context canceled" once done.
  std::string err() const;

  // Waits until the scope is done or the deadline passes (Clock::time_point::max(): never);
  // true when done. One system call per wait where the platform allows, nothing locked.
  bool waitUntil(Clock::time_point deadline) const;
  bool waitFor(Clock::duration timeout) const { return waitUntil(Clock::now() + timeout); }
  // One sleep until the scope is done or the deadline passes, without reading the clock: true
  // when done. May return before the deadline for no reason (a signal, a spurious wake-up). As
  // cheap as a plain sleep (sleepUntil): the calling thread is listed with the scope from its
  // first waitOnce there until it waits on another scope or ends, and a cancel signals it while it
  // sleeps there.
  bool waitOnce(Clock::time_point deadline) const;
  void wait() const;

  // A descriptor that becomes readable once the scope is done, for waitForAny beside other
  // descriptors. It belongs to the scope; callers never close it or read from it.
  int doneFd() const;

 private:
  struct State;
  struct Listing;
  explicit Scope(std::shared_ptr<State> state);

  static thread_local Listing listing_;  // the calling thread's listing for waitOnce

  std::shared_ptr<State> state_;
  // state_'s done word, read by done() without a call: 0 while live, 1 once done.
  const std::atomic<uint32_t>* done_;
};

}  // namespace keytick::platform
