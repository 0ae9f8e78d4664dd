#include "platform/interrupt.hpp"

#include <csignal>
#include <cstring>

#include "platform/fatal.hpp"

namespace keytick::platform {
namespace {

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

InterruptBinding::InterruptBinding(Scope scope) : scope_(std::move(scope)) {
  sigset_t set = interruptSet();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    fatal("pthread_sigmask: " + errnoText(err));
  watcher_ = std::thread([this] { watch(); });
}

InterruptBinding::~InterruptBinding() {
  stopping_ = true;
  // The watcher only wakes for SIGINT; one aimed at it alone ends its wait.
  pthread_kill(watcher_.native_handle(), SIGINT);
  watcher_.join();
}

void InterruptBinding::watch() {
  sigset_t set = interruptSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (stopping_) return;
    scope_.cancel();
  }
}

}  // namespace keytick::platform
