#include "device/input/keyboard.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/ready.hpp"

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
    return platform::waitForAny({{ctxDone_}, {closePipe_.readEnd.get()}, {fd_}}) == 2;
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
