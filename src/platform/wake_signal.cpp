#include "platform/wake_signal.hpp"

#include <cerrno>
#include <ctime>
#include <limits>

#include "platform/deadline.hpp"
#include "platform/fatal.hpp"
#include "platform/hot.hpp"
#include "platform/raw_call.hpp"
#include "platform/wait_word.hpp"

namespace keytick::platform {
namespace {

// The deadline of the calling thread's sleep, which the system reads as the sleep begins. The
// handler moves it to the clock's origin: a signal that comes after done was checked, but before
// the sleep began, makes the sleep return at once.
thread_local timespec sleepDeadline{};

void onWake(int) { sleepDeadline = timespec{}; }

// Whether the calling thread is in sleepUntil, as wakeSleeper sees it.
thread_local std::atomic<bool> asleep{false};

}  // namespace

Sleeper currentSleeper() { return {::pthread_self(), &asleep}; }

bool installWakeSignal() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = onWake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked call must return
    return ::sigaction(kWakeSignal, &action, nullptr) == 0;
  }();
  return installed;
}

#if KEYTICK_SLEEP_BY_SIGNAL

// The steady clock is CLOCK_MONOTONIC here.
static_assert(std::chrono::steady_clock::is_steady);

namespace {

// Apart from the sleep, whose code then needs no frame for the report's text.
[[noreturn, gnu::cold, gnu::noinline]] void sleepFailed(int err) {
  fatal("clock_nanosleep: " + errnoText(err));
}

}  // namespace

KEYTICK_HOT void sleepUntil(const std::atomic<uint32_t>& done,
                            std::chrono::steady_clock::time_point deadline) {
  timespec& at = sleepDeadline;
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    at = {std::numeric_limits<time_t>::max(), 0};  // the system takes it as the clock's end
  } else if (!monotonicTimespec(deadline, &at)) {
    return;  // passed already
  }
  // The handler's change, from here on, is what the sleep reads: the check must not move above
  // the deadline's setting.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Set before done is read, and both sequentially consistent with the waker's store of done
  // and read of the flag: either this thread sees done, or the waker sees it asleep.
  asleep.store(true);
  if (done.load() != 0) {
    asleep.store(false, std::memory_order_relaxed);
    return;
  }
  int err = rawSleepUntil(&at);
  asleep.store(false, std::memory_order_relaxed);
  if (err != 0 && err != EINTR) sleepFailed(err);
}

void wakeSleeper(const Sleeper& sleeper) {
  if (sleeper.asleep->load()) ::pthread_kill(sleeper.thread, kWakeSignal);
}

#else

void sleepUntil(const std::atomic<uint32_t>& done, std::chrono::steady_clock::time_point deadline) {
  waitWhileEqual(done, 0, deadline);
}

void wakeSleeper(const Sleeper&) {}  // wakeWaiters on the word ends the wait

#endif

}  // namespace keytick::platform
