#include "platform/interrupt.hpp"

#include <csignal>

#include "platform/cut_short.hpp"
#include "platform/fatal.hpp"
#include "platform/suspend.hpp"

namespace keytick::platform {
namespace {

sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&set, signal);
  return set;
}

// SIGSTOP rather than SIGTSTP: the system discards a SIGTSTP of default action in a process
// group that has no parent in the session to continue it, and keytick has already let go.
void stopProcess() { ::raise(SIGSTOP); }

}  // namespace

InterruptBinding::InterruptBinding(Scope scope) : scope_(std::move(scope)) {
  sigset_t set = watchedSet();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    fatal("pthread_sigmask: " + errnoText(err));
  watcher_ = startThread([this] { watch(); });
}

InterruptBinding::~InterruptBinding() {
  stopping_ = true;
  // One aimed at the watcher alone ends its wait.
  pthread_kill(watcher_.native_handle(), SIGINT);
  watcher_.join();
}

void InterruptBinding::watch() {
  sigset_t set = watchedSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (stopping_) return;
    if (signal == SIGTSTP) {
      suspendWith(stopProcess);
    } else {
      scope_.cancel();
      // A write to a terminal nobody reads does not see the scope; the signal ends it.
      cutShortBlockedCalls();
    }
  }
}

}  // namespace keytick::platform
