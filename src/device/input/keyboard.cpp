#include "device/input/keyboard.hpp"

#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"

namespace keytick::input {
namespace {

constexpr const char* kInputName = "/dev/stdin";

class Keyboard final : public Input {
 public:
  Keyboard(const platform::Scope& ctx, int fd, std::unique_ptr<platform::Terminal> terminal)
      : ctx_(ctx), ctxDone_(ctx.doneFd()), fd_(fd), terminal_(std::move(terminal)) {
    // A failure from here on drops terminal_, whose destructor gives the terminal back.
    closePipe_ = platform::makePipe();
  }

  void Read(std::vector<Button>& buttons) override {
    buttons.clear();
    if (!waitForInput()) return;
    uint8_t bytes[5];
    ssize_t n = platform::retryOnInterrupt([&] { return ::read(fd_, bytes, sizeof bytes); });
    // A terminal that hung up (its window closed) reads as the end of input; the hang-up
    // signal that comes with it stops keytick.
    if (n < 0 && errno == EIO) return;
    if (n < 0) platform::fatalErrno("read", kInputName, errno);
    for (ssize_t i = 0; i < n; ++i)
      if (bytes[i] != '\n') buttons.push_back({bytes[i], true});
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The byte stays in the pipe, so every later Read returns at once too.
    platform::writeAll(closePipe_.writeEnd.get(), std::string_view("", 1));
    if (terminal_) terminal_->restore();
  }

 private:
  // Waits until fd_ is readable (input or its end); false when ctx or Close woke it instead.
  bool waitForInput() const {
    int top = std::max({fd_, ctxDone_, closePipe_.readEnd.get()});
    for (;;) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd_, &readable);
      FD_SET(ctxDone_, &readable);
      FD_SET(closePipe_.readEnd.get(), &readable);
      if (::select(top + 1, &readable, nullptr, nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        platform::fatalErrno("select", kInputName, errno);
      }
      if (FD_ISSET(ctxDone_, &readable) || FD_ISSET(closePipe_.readEnd.get(), &readable))
        return false;
      if (FD_ISSET(fd_, &readable)) return true;
    }
  }

  platform::Scope ctx_;  // keeps ctxDone_ open
  int ctxDone_;
  int fd_;
  platform::Pipe closePipe_;  // written to by Close
  std::unique_ptr<platform::Terminal> terminal_;
  bool closed_ = false;  // touched by Close only
};

}  // namespace

std::unique_ptr<Input> newKeyboardOn(const platform::Scope& ctx, int fd,
                                     std::unique_ptr<platform::Terminal> terminal) {
  return std::make_unique<Keyboard>(ctx, fd, std::move(terminal));
}

std::unique_ptr<Input> NewKeyboard(const platform::Scope& ctx) {
  return newKeyboardOn(ctx, STDIN_FILENO, std::make_unique<platform::Terminal>());
}

}  // namespace keytick::input
