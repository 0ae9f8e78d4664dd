#include "platform/deadly_signals.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace keytick::platform {
namespace {

constexpr int kDeadly[] = {
    SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGSEGV,
    SIGBUS,    SIGFPE,  SIGILL,  SIGABRT,   SIGSYS,  SIGTRAP,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// The terminal a deadly signal gives back: its descriptor (-1: none) and the attributes saved.
// The mode is written only while the descriptor is -1, and the descriptor is published after it.
std::atomic<int> rescueFd{-1};
termios rescueMode{};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void onDeadly(int signal) {
  int fd = rescueFd.load();
  if (fd >= 0) {
    // As every restore does: what was typed for keytick never reaches the shell.
    ::tcflush(fd, TCIFLUSH);
    ::tcsetattr(fd, TCSANOW, &rescueMode);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Blocked until the handler returns, then taken with its default action. A fault's
  // instruction, run again, would raise it anew all the same.
  ::raise(signal);
}

void handle(int signal) {
  struct sigaction action {};
  action.sa_handler = onDeadly;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  ::sigaction(signal, &action, nullptr);
}

// The main thread's stack for the handler: a stack overflow leaves none to run it on.
alignas(16) char handlerStack[64 * 1024];

}  // namespace

void handleDeadlySignals() {
  stack_t stack{};
  stack.ss_sp = handlerStack;
  stack.ss_size = sizeof handlerStack;
  ::sigaltstack(&stack, nullptr);
  for (int signal : kDeadly) handle(signal);
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) handle(signal);
#endif
}

void armTerminal(int fd, const termios& saved) {
  rescueFd.store(-1);
  rescueMode = saved;
  rescueFd.store(fd);
}

void disarmTerminal() { rescueFd.store(-1); }

}  // namespace keytick::platform
