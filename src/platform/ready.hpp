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

// Waits until one of awaited is ready or deadline passes (time_point::max(): never), retrying
// after signals. Returns the index of the first ready one in the order given, so that wake-ups
// listed first win over data; kDeadlinePassed at the deadline. Takes any descriptor number, past
// FD_SETSIZE too. Fatal "poll: reason" (or "select: reason") when the wait fails.
int waitForAny(
    std::initializer_list<Awaited> awaited,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Whether fd has hung up (a terminal whose other side has gone), as the system's wait tells at
// once: poll's hang-up; where only select watches terminals, a character device ready to be read,
// as a hung-up terminal is (a live one with typed input pending counts as well).
bool hungUp(int fd);

}  // namespace keytick::platform
