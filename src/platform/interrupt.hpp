#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

#include "platform/scope.hpp"

namespace keytick::platform {

// Binds the signals that stop keytick to a scope: the first of SIGINT, SIGTERM, SIGHUP and
// SIGQUIT cancels it, later ones are absorbed while the binding lives. SIGTSTP suspends
// keytick in order (Suspension: devices let go, the process stops, devices take over again
// once they can; a stop request sent while it was stopped wins over resuming).
// Build it before any other thread starts, since it blocks these signals in the calling
// thread and every thread started afterwards inherits that mask. Fatal "pthread_create: ..."
// when the watcher thread cannot start.
class InterruptBinding {
 public:
  explicit InterruptBinding(Scope scope);
  InterruptBinding(const InterruptBinding&) = delete;
  InterruptBinding& operator=(const InterruptBinding&) = delete;
  // Ends the watcher. The signals stay blocked, so a late one cannot change the exit status.
  ~InterruptBinding();

 private:
  void watch();

  Scope scope_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace keytick::platform
