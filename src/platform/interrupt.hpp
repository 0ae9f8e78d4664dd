#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

#include "platform/scope.hpp"

namespace keytick::platform {

// Binds SIGINT to a scope: the first interrupt cancels it, later ones are absorbed while the
// binding lives. Build it before any other thread starts, since it blocks SIGINT in the calling
// thread and every thread started afterwards inherits that mask.
class InterruptBinding {
 public:
  explicit InterruptBinding(Scope scope);
  InterruptBinding(const InterruptBinding&) = delete;
  InterruptBinding& operator=(const InterruptBinding&) = delete;
  // Ends the watcher. SIGINT stays blocked, so a late interrupt cannot change the exit status.
  ~InterruptBinding();

 private:
  void watch();

  Scope scope_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace keytick::platform
