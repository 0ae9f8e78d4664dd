#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>

namespace keytick::platform {

// keytick's own signal for ending another thread's blocking call early: SIGURG, ignored by
// default and sent by nobody else in practice, so borrowing it changes nothing. Its handler is
// installed without SA_RESTART, so that the call returns (EINTR, or what it did so far). A late
// signal may still interrupt the thread's next call, which every call here retries on.
inline constexpr int kWakeSignal = SIGURG;

// Installs the signal's handler, once; false where the system refuses it.
bool installWakeSignal();

// One sleep of the calling thread until deadline on the steady clock (time_point::max(): none),
// unless done is non-zero first. As cheap as a plain sleep where the system allows: on Linux one
// clock_nanosleep, which wakeSleeper ends with the signal, whose handler also voids a sleep about
// to begin, so that a wake-up just before it is not lost. Elsewhere a wait on done, which
// wakeWaiters ends. Returns at the deadline, on a wake-up, and at times for no reason. The
// signal's handler must be installed.
void sleepUntil(const std::atomic<uint32_t>& done, std::chrono::steady_clock::time_point deadline);

// Ends thread's sleepUntil, under way or about to begin; call it after setting the sleep's done
// word, and only while thread lives.
void wakeSleeper(pthread_t thread);

}  // namespace keytick::platform
