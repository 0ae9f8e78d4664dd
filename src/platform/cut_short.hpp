#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace keytick::platform {

// Lets a stop request or a deadline cut short a blocking system call of the calling thread,
// such as a write to a terminal nobody reads that keytick cannot make non-blocking. While a
// CutShort lives, cutShortBlockedCalls() (and, when given, the deadline) sends the thread a
// signal of keytick's own, whose handler is installed without SA_RESTART, until the CutShort
// ends: the call fails with EINTR or returns what it did so far, and cut() turns true. A late
// signal may still interrupt the thread's next call, which every call here retries on.
class CutShort {
 public:
  using Clock = std::chrono::steady_clock;
  // What cuts the call short. The grace a stop leaves a line begun is cut by its deadline only:
  // the stop that granted it may still be on its way to every CutShort alive.
  enum class By { StopOrDeadline, DeadlineOnly };
  explicit CutShort(Clock::time_point deadline = Clock::time_point::max(),
                    By by = By::StopOrDeadline);
  CutShort(const CutShort&) = delete;
  CutShort& operator=(const CutShort&) = delete;
  ~CutShort();

  bool cut() const;

 private:
  int slot_ = -1;  // -1: every slot was taken; nothing cuts this one short
  uint64_t generation_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = false;  // guarded by mutex_
  std::thread timer_;    // only with a deadline
};

// Cuts short the calls under every CutShort alive now but those of a deadline only; returns
// once each has been left.
// Called once a stop is requested, after the stop's scope is cancelled.
void cutShortBlockedCalls();

}  // namespace keytick::platform
