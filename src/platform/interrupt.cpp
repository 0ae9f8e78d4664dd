#include "platform/interrupt.hpp"

#include <algorithm>
#include <csignal>
#include <iterator>

#include "platform/cut_short.hpp"
#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/suspend.hpp"

namespace keytick::platform {
namespace {

constexpr int kStopRequests[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// SIGCONT too: blocked, it still continues the process, and then stays pending, which tells a
// stop that happened from one the system discarded.
sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopRequests) sigaddset(&set, signal);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return set;
}

// Takes the SIGCONT that continued the process; false when none came, so it was not stopped.
bool takeContinue() {
  // Looked up, then taken, rather than a sigtimedwait of no time, which macOS lacks. Only this
  // thread takes SIGCONT, so a pending one is still there to take.
  sigset_t pending;
  if (::sigpending(&pending) != 0 || sigismember(&pending, SIGCONT) != 1) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCONT);
  int signal = 0;
  return sigwait(&set, &signal) == 0;
}

// SIGSTOP rather than SIGTSTP: the system discards a SIGTSTP of default action in a process
// group that has no parent in the session to continue it, and keytick has already let go.
void stopProcess() {
  ::raise(SIGSTOP);
  takeContinue();
}

// As the system stops a program in the background that would switch its terminal ("Stopped
// (tty output)"), until the shell continues it in the foreground. SIGTTOU, unlike SIGSTOP, is
// discarded where nobody could continue keytick (or ignored by choice); then it goes on.
bool stopForTheTerminal() {
  ::raise(SIGTTOU);
  return takeContinue();
}

// kill %1 sends SIGTERM, then SIGCONT: the request is pending once keytick runs again.
bool stopRequestPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return std::any_of(std::begin(kStopRequests), std::end(kStopRequests),
                     [&](int signal) { return sigismember(&pending, signal) == 1; });
}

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
      Suspension{stopProcess, stopForTheTerminal, stopRequestPending}.run();
    } else if (signal != SIGCONT) {
      scope_.cancel();
      // A write to a terminal nobody reads does not see the scope; the signal ends it.
      cutShortBlockedCalls();
    }
  }
}

}  // namespace keytick::platform
