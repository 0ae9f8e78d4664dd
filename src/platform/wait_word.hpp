#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace keytick::platform {

// Sleeping on a 32-bit word until another thread changes it, in one system call where the
// platform allows: a futex with an absolute deadline on the monotonic clock on Linux, a
// condition variable elsewhere. No lock is taken or handed back around the sleep.

// Sleeps while word holds expected, until wakeWaiters(word), the deadline on the steady clock
// (time_point::max(): none) or a signal. May return early for no reason; callers check the word
// and the clock again.
void waitWhileEqual(const std::atomic<uint32_t>& word, uint32_t expected,
                    std::chrono::steady_clock::time_point deadline);

// Wakes every thread sleeping on word; call it after changing word.
void wakeWaiters(std::atomic<uint32_t>& word);

}  // namespace keytick::platform
