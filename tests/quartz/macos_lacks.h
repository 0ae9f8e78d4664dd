// Included first when the sources of the macOS build are type-checked here, against the C
// library of this machine: what glibc declares and macOS lacks is poisoned, so that a call the
// macOS build could not make is an error here too. The headers come first, so that their own
// declarations go by; a header macOS does not have at all (sys/prctl.h, sys/epoll.h, ...) then
// fails on the name it declares.
#pragma once

// macOS has no binary128 type, which glibc's bits/floatn.h (of 2.41 on) takes every x86-64
// clang to have: that header's choices for a compiler without one, made here in its place.
#define _BITS_FLOATN_H
#define __HAVE_FLOAT128 0
#define __HAVE_DISTINCT_FLOAT128 0
#define __HAVE_FLOAT64X 1
#define __HAVE_FLOAT64X_LONG_DOUBLE 1
#include <bits/floatn-common.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#pragma GCC poison accept4 clearenv clock_nanosleep close_range dup3 epoll_create1 epoll_wait
#pragma GCC poison eventfd execvpe getrandom gettid memfd_create memrchr mremap pidfd_open pipe2
#pragma GCC poison posix_fallocate ppoll prctl pthread_condattr_setclock recvmmsg rawmemchr
#pragma GCC poison secure_getenv sendmmsg signalfd sigtimedwait sigwaitinfo
#pragma GCC poison strchrnul timer_create timerfd_create
