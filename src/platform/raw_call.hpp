#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#if KEYTICK_HAVE_RAW_SYSCALL
#include <sys/syscall.h>
#endif

namespace keytick::platform {

// A tick's write and sleep, made as bare system calls where the build found them
// (KEYTICK_HAVE_RAW_SYSCALL). Once a second thread runs, the C library's wrappers of both turn
// the thread's cancellation on and off around the call, which keytick never uses and which costs
// a tick a third of its instructions.

#if KEYTICK_HAVE_RAW_SYSCALL

// As write(2): the count written, or -1 with errno set.
inline ssize_t rawWrite(int fd, const void* bytes, size_t size) {
  return ::syscall(SYS_write, fd, bytes, size);
}

// As clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, nullptr): 0 or an error number.
inline int rawSleepUntil(const timespec* at) {
  if (::syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, at, nullptr) == 0) return 0;
  return errno;
}

#else

inline ssize_t rawWrite(int fd, const void* bytes, size_t size) { return ::write(fd, bytes, size); }

// Where the system has absolute sleeps at all.
#ifdef TIMER_ABSTIME
inline int rawSleepUntil(const timespec* at) {
  return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, nullptr);
}
#endif

#endif

}  // namespace keytick::platform
