#include "device/input/keyboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/cut_short.hpp"
#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/ready.hpp"
#include "platform/suspend.hpp"

namespace keytick::input {
namespace {

constexpr const char* kInputName = "/dev/stdin";

// The most a Read hands on.
constexpr size_t kReadBytes = 5;

// One byte written to a pipe, to wake the thread waiting on its read end.
void wake(const platform::Pipe& pipe) {
  platform::writeAll(pipe.writeEnd.get(), std::string_view("", 1));
}

// Takes the byte of wake, once a wait has seen it.
void takeWake(const platform::Pipe& pipe) {
  char byte;
  if (platform::retryOnInterrupt([&] { return ::read(pipe.readEnd.get(), &byte, 1); }) < 0)
    platform::fatal("read: " + platform::errnoText(errno));
}

class Keyboard final : public Input {
 public:
  Keyboard(const platform::Scope& ctx, int fd, std::unique_ptr<platform::Terminal> terminal)
      : ctx_(ctx), ctxDone_(ctx.doneFd()), fd_(fd), terminal_(std::move(terminal)) {
    // A failure from here on drops terminal_, whose destructor gives the terminal back.
    closePipe_ = platform::makePipe();
    dataPipe_ = platform::makePipe();
    roomPipe_ = platform::makePipe();
    // Not zeroed: its pages cost memory only once a paste reaches them.
    queue_.reset(new uint8_t[kReadAheadBytes]);
    // What was read ahead and not handed on yet is unread input, which the terminal discards
    // whenever it is given back: keytick carries on after a suspension with what is typed then.
    hook_.emplace([this] { discardQueued(); }, [](platform::Resumption) {});
    reader_ = platform::startThread([this] { readAhead(); });
  }

  ~Keyboard() override { stopReader(); }

  void Read(std::vector<Button>& buttons) override {
    buttons.clear();
    uint8_t bytes[kReadBytes];
    size_t n = take(bytes);
    for (size_t i = 0; i < n; ++i)
      if (bytes[i] != '\n') buttons.push_back({bytes[i], true});
  }

  void Close() override {
    if (!stopReader()) return;
    // After the reader has stopped: the restore's flush would leave a read of it under way
    // waiting for a byte that may never come.
    if (terminal_) terminal_->restore();
  }

 private:
  // Up to kReadBytes from the queue into bytes, in order, waiting while it is empty; 0 at once
  // when ctx is done, the source is closed, or the input has ended. Fatal with the reader's
  // error once the bytes read before it are handed on.
  size_t take(uint8_t (&bytes)[kReadBytes]) {
    for (;;) {
      if (ctx_.done()) return 0;
      size_t n = 0;
      bool wakeReader = false;
      {
        std::lock_guard lock(mutex_);
        if (closed_) return 0;
        if (count_ > 0) {
          n = std::min(count_, kReadBytes);
          for (size_t i = 0; i < n; ++i) bytes[i] = queue_[(head_ + i) % kReadAheadBytes];
          head_ = (head_ + n) % kReadAheadBytes;
          count_ -= n;
          wakeReader = std::exchange(readerWaits_, false);
        } else if (ended_) {
          if (error_ != 0) platform::fatalErrno("read", kInputName, error_);
          return 0;
        } else {
          readWaits_ = true;
        }
      }
      if (n > 0) {
        if (wakeReader) wake(roomPipe_);
        return n;
      }
      if (platform::waitForAny(
              {{ctxDone_}, {closePipe_.readEnd.get()}, {dataPipe_.readEnd.get()}}) != 2)
        return 0;
      takeWake(dataPipe_);
    }
  }

  // The reader thread: takes what standard input has into the queue as soon as it is there, until
  // its end, an error, ctx is done or the source is closed.
  void readAhead() {
    for (;;) {
      uint8_t* room;
      size_t roomBytes;
      {
        std::lock_guard lock(mutex_);
        // Back to the start whenever it is empty, so that typing keeps to one page of it.
        if (count_ == 0) head_ = 0;
        size_t end = (head_ + count_) % kReadAheadBytes;
        room = queue_.get() + end;
        roomBytes = std::min(kReadAheadBytes - count_, kReadAheadBytes - end);
        readerWaits_ = roomBytes == 0;
      }
      if (roomBytes == 0) {
        // Full: standard input is left alone until the tick takes bytes, so that nothing is
        // lost. What comes meanwhile waits in the terminal's queue, as it did without this one.
        if (platform::waitForAny(
                {{ctxDone_}, {closePipe_.readEnd.get()}, {roomPipe_.readEnd.get()}}) != 2)
          return;
        takeWake(roomPipe_);
        continue;
      }
      ssize_t n;
      int err;
      {
        // The terminal discards its queue at Ctrl-C, Ctrl-Z or a restore, perhaps between the
        // wait and the read, which then waits for the next byte: a stop still cuts it short. One
        // guard covers both, so that a stop coming between them is not missed.
        platform::CutShort guard;
        if (platform::waitForAny({{ctxDone_}, {closePipe_.readEnd.get()}, {fd_}}) != 2) return;
        n = ::read(fd_, room, roomBytes);
        err = errno;
        if (n < 0 && err == EINTR) {
          if (guard.cut()) return;
          continue;
        }
      }
      // A terminal that hung up (its window closed) reads as the end of input; the hang-up
      // signal that comes with it stops keytick.
      bool ended = n == 0 || (n < 0 && err == EIO);
      bool wakeRead;
      {
        std::lock_guard lock(mutex_);
        if (n > 0) count_ += static_cast<size_t>(n);
        if (n <= 0) ended_ = true;
        if (n < 0 && !ended) error_ = err;
        wakeRead = std::exchange(readWaits_, false);
      }
      if (wakeRead) wake(dataPipe_);
      if (n <= 0) {
        // Here until Close or the stop rather than ended: a fatal error on another thread may end
        // the process before Close joins this one, which would then count as leaked.
        platform::waitForAny({{ctxDone_}, {closePipe_.readEnd.get()}});
        return;
      }
    }
  }

  // Called on the signal watcher's thread as keytick lets go of the terminal.
  void discardQueued() {
    bool wakeReader;
    {
      std::lock_guard lock(mutex_);
      // From the end on, where a read under way puts its bytes.
      head_ = (head_ + count_) % kReadAheadBytes;
      count_ = 0;
      wakeReader = std::exchange(readerWaits_, false);
    }
    if (wakeReader) wake(roomPipe_);
  }

  // Closes the source for Read and ends the reader; false when it was closed already.
  bool stopReader() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      closed_ = true;
    }
    // The byte stays in the pipe, so every later wait returns at once too.
    wake(closePipe_);
    if (reader_.joinable()) reader_.join();
    hook_.reset();
    return true;
  }

  platform::Scope ctx_;  // keeps ctxDone_ open
  int ctxDone_;
  int fd_;
  platform::Pipe closePipe_;  // written to once the source is closed
  platform::Pipe dataPipe_;   // wakes a Read that waits for input (readWaits_)
  platform::Pipe roomPipe_;   // wakes the reader that waits for room (readerWaits_)
  std::unique_ptr<platform::Terminal> terminal_;

  std::mutex mutex_;  // guards what follows but queue_'s free part, which the reader fills
  std::unique_ptr<uint8_t[]> queue_;  // a ring of kReadAheadBytes: count_ bytes from head_ on
  size_t head_ = 0;
  size_t count_ = 0;
  bool ended_ = false;  // the reader saw the end of input, or error_
  int error_ = 0;       // the reader's failing read
  bool readWaits_ = false;
  bool readerWaits_ = false;
  bool closed_ = false;

  std::optional<platform::SuspendHook> hook_;
  std::thread reader_;  // last: it starts once every other member is there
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
