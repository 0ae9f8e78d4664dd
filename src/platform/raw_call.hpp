#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#if KEYTICK_HAVE_RAW_SYSCALL
#include <sys/syscall.h>
#endif

namespace keytick::platform {

// A tick's write and sleep. Where the build found the system's calling convention
// (KEYTICK_HAVE_RAW_SYSCALL: x86-64 Linux), each is the system call instruction itself: once a
// second thread runs, the C library's wrappers turn the thread's cancellation on and off around
// the call, which keytick never uses, and a call into the library makes the tick's code save what
// the call may change; the two cost a tick about a third of its instructions. Elsewhere, and
// under the sanitizers, which must see every call, they are the C library's.

#if KEYTICK_HAVE_RAW_SYSCALL

// The kernel's result of a call: the value, or -errno.
inline long rawCall(long number, long a, long b, long c, long d = 0) {
  long result;
  register long fourth asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(number), "D"(a), "S"(b), "d"(c), "r"(fourth)
               : "rcx", "r11", "memory");
  return result;
}

// As write(2): the count written, or -1 with errno set.
inline ssize_t rawWrite(int fd, const void* bytes, size_t size) {
  long n = rawCall(SYS_write, fd, reinterpret_cast<long>(bytes), static_cast<long>(size));
  if (n >= 0) return n;
  errno = static_cast<int>(-n);
  return -1;
}

// As clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, nullptr): 0 or an error number.
inline int rawSleepUntil(const timespec* at) {
  return static_cast<int>(
      -rawCall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, reinterpret_cast<long>(at)));
}

#else

inline ssize_t rawWrite(int fd, const void* bytes, size_t size) { return ::write(fd, bytes, size); }

// For the source that sleeps in an absolute sleep a signal ends (wake_signal.cpp), where the
// build found one.
#if defined(KEYTICK_SLEEP_BY_SIGNAL) && KEYTICK_SLEEP_BY_SIGNAL
inline int rawSleepUntil(const timespec* at) {
  return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, nullptr);
}
#endif

#endif

}  // namespace keytick::platform
