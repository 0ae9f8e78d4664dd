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

// A thread that sleeps in sleepUntil, as another thread wakes it.
struct Sleeper {
  pthread_t thread;
  const std::atomic<bool>* asleep;  // true from just before done is checked to the sleep's end
};

// The calling thread, whose record lives as long as it does.
Sleeper currentSleeper();

// One sleep of the calling thread until deadline on the steady clock (time_point::max(): none),
// unless done is non-zero first. As cheap as a plain sleep where the system allows: on Linux one
// clock_nanosleep, which wakeSleeper ends with the signal, whose handler also voids a sleep about
// to begin, so that a wake-up just before it is not lost. Elsewhere a wait on done, which
// wakeWaiters ends. Returns at the deadline, on a wake-up, and at times for no reason. The
// signal's handler must be installed.
void sleepUntil(const std::atomic<uint32_t>& done, std::chrono::steady_clock::time_point deadline);

// Ends the sleeper's sleepUntil, under way or about to begin, and leaves the thread alone
// otherwise, so that whatever else it does is not interrupted. Call it after setting the sleep's
// done word (with a sequentially consistent store), and only while the thread lives.
void wakeSleeper(const Sleeper& sleeper);

}  // namespace keytick::platform
