#include "platform/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/deadly_signals.hpp"
#include "platform/fatal.hpp"

namespace keytick::platform {
namespace {

constexpr const char* kPath = "/dev/tty";

// TCSANOW: does not wait for output to drain, which a terminal stopped with Ctrl-S never does.
int setMode(int fd, const termios& mode) {
  return retryOnInterrupt([&] { return ::tcsetattr(fd, TCSANOW, &mode); });
}

}  // namespace

Terminal::Terminal() {
  fd_.reset(retryOnInterrupt([] { return ::open(kPath, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
  if (!fd_) fatalErrno("open", kPath, errno);
  bool foreground;
  {
    // Not held while the hook registers: its steps take the registry's lock, then this one.
    std::lock_guard lock(mutex_);
    foreground = inForeground();
    if (foreground && !switchMode())
      fatalErrno(switched_ ? "tcsetattr" : "tcgetattr", kPath, errno);
  }
  hook_.emplace(
      [this] {
        std::lock_guard lock(mutex_);
        putBack();
      },
      [this](Resumption how) {
        std::lock_guard lock(mutex_);
        if (how == Resumption::Continue && !closed_ && !switched_ && inForeground()) switchMode();
      },
      [this] {
        std::lock_guard lock(mutex_);
        return closed_ || switched_ || inForeground();
      });
  // Started in the background (keytick &): stopped as Ctrl-Z stops it, the switch comes once
  // the shell continues keytick in the foreground.
  if (!foreground) suspendSelf();
}

Terminal::~Terminal() {
  hook_.reset();  // first: its steps take mutex_
  std::lock_guard lock(mutex_);
  putBack();
}

void Terminal::restore() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // EIO: the terminal hung up (its window closed), so it has no mode left to give back.
  if (!putBack() && errno != EIO) fatalErrno("tcsetattr", kPath, errno);
}

bool Terminal::inForeground() const {
  // A terminal that hung up has no foreground left; the switch then fails as harmlessly as
  // anywhere.
  pid_t group = ::tcgetpgrp(fd_.get());
  return group < 0 || group == ::getpgrp();
}

bool Terminal::switchMode() {
  // Saved afresh each time: the user may have changed the attributes while keytick was stopped.
  if (::tcgetattr(fd_.get(), &saved_) != 0) return false;
  termios mode = saved_;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_lflag |= ISIG;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  // Marked before the call, so that a mode half set still goes back.
  switched_ = true;
  armTerminal(fd_.get(), saved_);
  return setMode(fd_.get(), mode) == 0;
}

bool Terminal::putBack() {
  if (!switched_) return true;
  switched_ = false;
  ::tcflush(fd_.get(), TCIFLUSH);
  bool put = setMode(fd_.get(), saved_) == 0;
  disarmTerminal();
  return put;
}

}  // namespace keytick::platform
