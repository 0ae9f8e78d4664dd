#include <condition_variable>
#include <mutex>

#include "platform/wait_word.hpp"

namespace keytick::platform {
namespace {

// One lock and one condition variable for every word: the words are few (one per scope) and
// change once each, so sharing costs nothing that matters.
struct Parking {
  std::mutex mutex;
  std::condition_variable changed;
};

Parking& parking() {
  // Never destroyed, so that a thread still waiting at exit does not touch a dead lock.
  static Parking* p = new Parking;
  return *p;
}

}  // namespace

void waitWhileEqual(const std::atomic<uint32_t>& word, uint32_t expected,
                    std::chrono::steady_clock::time_point deadline) {
  Parking& p = parking();
  std::unique_lock lock(p.mutex);
  // Checked under the lock: a wakeWaiters after the change takes the lock, so it cannot slip
  // in between this check and the sleep.
  if (word.load(std::memory_order_acquire) != expected) return;
  if (deadline == std::chrono::steady_clock::time_point::max())
    p.changed.wait(lock);
  else
    p.changed.wait_until(lock, deadline);
}

void wakeWaiters(std::atomic<uint32_t>&) {
  Parking& p = parking();
  { std::lock_guard lock(p.mutex); }
  p.changed.notify_all();
}

}  // namespace keytick::platform
