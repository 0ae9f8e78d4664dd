#include "platform/outlet.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#if KEYTICK_HAVE_PROC_FD
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cut_short.hpp"
#include "platform/fatal.hpp"
#include "platform/ready.hpp"

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;

// How long a report waits for a reader who takes nothing: a reader that reads at all takes a
// line within it.
constexpr auto kReportGrace = 200ms;

int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

#if KEYTICK_HAVE_PROC_FD

// A description of its own onto the pipe or FIFO behind fd, not blocking; -1 where the system
// cannot open it afresh (a FIFO nobody reads, another user's pipe).
int reopenNonBlocking(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
}

// Whether st is the side of a pseudo-terminal that programs write to: it opens afresh as the same
// terminal, where the other side, /dev/ptmx, would make a new pair.
bool isPtySlave(const struct stat& st) {
  // Unix 98 pseudo-terminal slaves, /dev/pts/N.
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

#else

// No /proc (macOS, whose /dev/fd/N duplicates the descriptor): nothing opens afresh, and every
// pipe and terminal is written through a duplicate.
int reopenNonBlocking(int) { return -1; }
bool isPtySlave(const struct stat&) { return false; }

#endif

// Whether st is /dev/null, which takes every write at once.
bool isNull(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         null.st_rdev == st.st_rdev;
}

// Once woken, a write that has begun gets the reader's grace to be completed, so that a stop
// does not tear the line: true, with wake and deadline changed to the grace's; false when it
// had not begun or had its grace already.
bool graceAfterWake(bool begun, int& wake, Outlet::Clock::time_point& deadline) {
  if (!begun || wake < 0) return false;
  wake = -1;
  deadline = std::min(deadline, Outlet::Clock::now() + kReportGrace);
  return true;
}

// The file (device and inode) whose reader let a begun line's grace run out: it is not read, so
// a report after it gets no grace of its own. Set once a stop is under way, read by the report.
struct Unread {
  std::mutex mutex;
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
};

Unread& unread() {
  static auto* u = new Unread;  // never destroyed: a report may come while statics are torn down
  return *u;
}

void markUnread(dev_t device, ino_t inode) {
  Unread& u = unread();
  std::lock_guard lock(u.mutex);
  u.known = true;
  u.device = device;
  u.inode = inode;
}

bool foundUnread(dev_t device, ino_t inode) {
  std::lock_guard lock(unread().mutex);
  return unread().known && unread().device == device && unread().inode == inode;
}

// Whether a write failed with err because nobody can read any longer: a closed pipe, a peer
// that reset its connection, or a terminal that hung up (its window closed), whose hang-up
// signal stops keytick as well.
bool readerGone(int fd, int err) {
  if (err == EPIPE || err == ECONNRESET) return true;
  return err == EIO && hungUp(fd);
}

}  // namespace

Outlet::Outlet(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    return;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    error_ = errno;
    return;
  }
  // A descriptor not open for writing (the read end of a pipe) is not reopened for writing,
  // which would write where its owner never meant to: its writes fail at once, as a read-only
  // file's do, without a wait for room that its file never reports.
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  // Only a pipe, a FIFO or a terminal's side of a pseudo-terminal reopens as the same file.
  // Other devices, and a terminal keytick may not open (another user's), are written through a
  // duplicate.
  if (writable && (S_ISFIFO(st.st_mode) || isPtySlave(st))) {
    // Opened afresh rather than duplicated: the same file, a description of its own.
    if (int own = reopenNonBlocking(fd); own >= 0) {
      struct stat reopened {};
      if (S_ISFIFO(st.st_mode) ||
          (::fstat(own, &reopened) == 0 && reopened.st_rdev == st.st_rdev)) {
        fd_.reset(own);
        mode_ = Mode::NonBlocking;
        return;
      }
      ::close(own);
    }
  }
  fd_.reset(duplicate(fd));
  if (!fd_) {
    error_ = errno;
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Socket;
  } else if (!writable || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || isNull(st)) {
    mode_ = Mode::Direct;
  } else {
    mode_ = Mode::Polled;
  }
}

Outlet::Result Outlet::writeRest(std::string_view bytes, bool begun, int wake,
                                 Clock::time_point deadline) {
  if (!fd_) return Result::Failed;
  // A blocking write, and the wait before it, may be cut short by a stop or the deadline. One
  // guard covers both, so that a stop coming between them still ends the write. A write without
  // a wake-up, a report, has only its deadline: a stop under way would cut the shutdown's line.
  std::optional<CutShort> guard;
  if (mode_ == Mode::Polled)
    guard.emplace(deadline, wake < 0 ? CutShort::By::DeadlineOnly : CutShort::By::StopOrDeadline);
  bool graced = false;
  auto graceOrGiveUp = [&] {
    if (graced) markUnread(device_, inode_);
    if (!graceAfterWake(begun, wake, deadline)) return false;
    graced = true;
    // A guard of its own, which only the grace's deadline cuts: the stop that woke the write
    // (through the wake-up, or the scope's signal) may be about to cut every guard alive.
    if (guard) guard.emplace(deadline, CutShort::By::DeadlineOnly);
    return true;
  };
  while (!bytes.empty()) {
    if (guard && (guard->cut() || !waitForRoom(wake, deadline))) {
      if (!graceOrGiveUp()) return Result::Woken;
      continue;
    }
    ssize_t n = writeOnce(bytes);
    bool cut = guard && guard->cut();
    if (n < 0) {
      int err = errno;
      if (err == EINTR && !cut) continue;
      if (readerGone(fd_.get(), err)) return Result::Closed;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        error_ = err;
        return Result::Failed;
      }
      if ((cut || !waitForRoom(wake, deadline)) && !graceOrGiveUp()) return Result::Woken;
      continue;
    }
    if (n > 0) begun = true;
    bytes.remove_prefix(static_cast<size_t>(n));
    if (cut && !bytes.empty() && !graceOrGiveUp()) return Result::Woken;
  }
  return Result::Written;
}

bool Outlet::waitForRoom(int wake, Clock::time_point deadline) const {
  if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
  if (wake < 0) return waitForAny({{fd_.get(), true}}, deadline) == 0;
  return waitForAny({{wake}, {fd_.get(), true}}, deadline) == 1;
}

bool Outlet::foundUnread() const { return platform::foundUnread(device_, inode_); }

int writeReport(std::string_view bytes) {
  Outlet out(STDERR_FILENO);
  if (!out) {
    writeAll(STDERR_FILENO, bytes);
    return 0;
  }
  // A reader that let a line's grace run out has had the one grace a stop leaves: the report
  // goes out only if there is room at once.
  auto deadline =
      Outlet::Clock::now() +
      (out.foundUnread() ? Outlet::Clock::duration::zero() : Outlet::Clock::duration(kReportGrace));
  try {
    if (out.write(bytes, -1, deadline) == Outlet::Result::Failed) return out.error();
  } catch (const Fatal&) {
    // A wait that cannot be made loses the report, which nobody could be told about.
  }
  return 0;
}

}  // namespace keytick::platform
