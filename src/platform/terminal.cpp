#include "platform/terminal.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/fatal.hpp"

namespace keytick::platform {
namespace {

constexpr const char* kPath = "/dev/tty";

// TCSANOW: neither waits for output to drain nor drops what was typed ahead.
int setMode(int fd, const termios& mode) {
  return retryOnInterrupt([&] { return ::tcsetattr(fd, TCSANOW, &mode); });
}

}  // namespace

Terminal::Terminal() {
  fd_.reset(retryOnInterrupt([] { return ::open(kPath, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
  if (!fd_) fatalErrno("open", kPath, errno);
  if (::tcgetattr(fd_.get(), &saved_) != 0) fatalErrno("tcgetattr", kPath, errno);

  termios mode = saved_;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_lflag |= ISIG;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (setMode(fd_.get(), mode) != 0) fatalErrno("tcsetattr", kPath, errno);
}

Terminal::~Terminal() {
  if (!restored_) setMode(fd_.get(), saved_);
}

void Terminal::restore() {
  if (restored_) return;
  if (setMode(fd_.get(), saved_) != 0) fatalErrno("tcsetattr", kPath, errno);
  restored_ = true;
}

}  // namespace keytick::platform
