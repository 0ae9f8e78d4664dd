#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>

namespace keytick::platform {

// One descriptor of a wait: ready once it has bytes or its end (or a hang-up), or, with
// write, once it takes bytes.
struct Awaited {
  int fd;
  bool write = false;
};

inline constexpr int kDeadlinePassed = -1;

// Whether waitForAny takes any descriptor number (poll) or only those below FD_SETSIZE
// (select).
extern const bool kWaitTakesAnyDescriptor;

// Waits until one of awaited is ready or deadline passes (time_point::max(): never), retrying
// after signals. Returns the index of the first ready one in the order given, so that wake-ups
// listed first win over data; kDeadlinePassed at the deadline. Works for any descriptor number
// where the system's wait does (poll); where it only waits on descriptors below FD_SETSIZE
// (select), a larger one is fatal "select: descriptor N is past FD_SETSIZE (M)". Fatal
// "poll: reason" (or "select: reason") when the wait fails.
int waitForAny(
    std::initializer_list<Awaited> awaited,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace keytick::platform
