#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/hot.hpp"
#include "platform/raw_call.hpp"

namespace keytick::platform {

// A descriptor of its own onto the file another descriptor writes to, whose writes wait for
// room together with a wake-up, so that a reader who stops reading never holds keytick up.
// A pipe, a FIFO or a pseudo-terminal (the terminal of a window) is opened afresh where the
// system allows it and the other descriptor is open for writing, its own description set not to
// block; the description behind the other descriptor, shared with the shell, stays as it is.
// Writes to other devices (a console, a terminal of another user's) may block; a stop request or
// the deadline cuts them short (CutShort).
class Outlet {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Result {
    Written,  // every byte
    Woken,    // the wake-up or the deadline came first; the rest is not written
    Closed,   // nobody reads any longer (EPIPE, ECONNRESET, a terminal that hung up)
    Failed,   // any other error, such as a full disk: error() tells which
  };

  // Onto the file of fd, which stays the caller's. When that fails, the outlet is false and
  // error() is the reason (an errno value).
  explicit Outlet(int fd);

  explicit operator bool() const { return bool(fd_); }
  int error() const { return error_; }

  // Writes all of bytes. While the file takes nothing, waits until it takes some, until wake
  // (a descriptor, -1 for none) is readable, or until deadline. Once some bytes are written,
  // a wake-up leaves the rest 200 ms to be taken, so that a line is not torn by a stop. Without
  // a wake-up, a stop does not cut the write short either: only the deadline ends it.
  KEYTICK_HOT Result write(std::string_view bytes, int wake,
                           Clock::time_point deadline = Clock::time_point::max()) {
    // Where a write never blocks, a line is nearly always taken whole by its first write, which
    // needs neither a guard nor a wait. What it leaves, or its error, writeRest sees again.
    if (mode_ != Mode::Polled && fd_ && !bytes.empty()) {
      ssize_t n = writeOnce(bytes);
      if (n == static_cast<ssize_t>(bytes.size())) return Result::Written;
      if (n > 0) return writeRest(bytes.substr(static_cast<size_t>(n)), true, wake, deadline);
    }
    return writeRest(bytes, false, wake, deadline);
  }

  void close() { fd_.reset(); }

  // Whether a line begun on this file, since the start of the process, was left unfinished at
  // the end of the grace a stop gave it: its reader takes nothing.
  bool foundUnread() const;

 private:
  enum class Mode {
    NonBlocking,  // its own description, set not to block
    Socket,       // a duplicate, sent to with a flag that keeps each call from blocking
    Direct,       // a duplicate onto a regular file or /dev/null, which never waits for a reader
    Polled,       // a duplicate, blocking; each write waits for room first and may be cut short
  };

#ifdef MSG_NOSIGNAL
  static constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
  static constexpr int kSendFlags = MSG_DONTWAIT;
#endif

  // One write(2) of bytes, or send(2) onto a socket: the count written, or -1 with errno.
  ssize_t writeOnce(std::string_view bytes) const {
    if (mode_ == Mode::Socket) return ::send(fd_.get(), bytes.data(), bytes.size(), kSendFlags);
    return rawWrite(fd_.get(), bytes.data(), bytes.size());
  }
  // write's loop, from bytes on; begun when some of the line was written already.
  Result writeRest(std::string_view bytes, bool begun, int wake, Clock::time_point deadline);
  // Waits until fd_ takes bytes (true), or until wake or the deadline (false).
  bool waitForRoom(int wake, Clock::time_point deadline) const;

  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Mode mode_ = Mode::Polled;
  int error_ = 0;
};

// Writes bytes to standard error, in one write where it has room; a reader who takes nothing
// for a moment loses them, so that a report never keeps keytick from ending, and one who let a
// line's grace run out loses them unless there is room at once. Returns 0, or the errno of a
// write that failed otherwise than for want of a reader (ENOSPC, EIO, EFBIG).
int writeReport(std::string_view bytes);

}  // namespace keytick::platform
