#include "platform/cut_short.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include "platform/wake_signal.hpp"

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;

// How often the signal is sent again while the call goes on: the first may come just before
// the call begins, and then changes nothing.
constexpr auto kResend = 1ms;

struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<bool> active{false};
  // Each CutShort that holds the slot has a number of its own, so that a cut meant for one
  // never reaches the next in the same slot (the rest of a line, written in its grace).
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> cutGeneration{0};
  // Whether a stop cuts the CutShort holding it now; written before its generation, read after.
  std::atomic<bool> byStop{true};
  pthread_t thread{};  // written before active turns true, read only while it is
};

// A few threads at most write at once: the tick loop, a report, the listener's last report.
Slot slots[8];
// Cutters between reading a slot's active flag and sending the signal; a slot is given up only
// once none is, so that no signal is sent to a thread that has gone.
std::atomic<int> cutting{0};

// Sends the signal to the thread of slot until the CutShort holding it now (if any) ends; for a
// stop, only where a stop cuts that CutShort.
void cutUntilLeft(Slot& slot, bool stop) {
  uint64_t target = 0;
  for (bool first = true;; first = false) {
    cutting.fetch_add(1);
    bool active = slot.active.load();
    uint64_t generation = slot.generation.load();
    if (first) target = generation;
    bool same = active && generation == target && (!stop || slot.byStop.load());
    if (same) {
      slot.cutGeneration.store(generation);
      ::pthread_kill(slot.thread, kWakeSignal);
    }
    cutting.fetch_sub(1);
    if (!same) return;
    std::this_thread::sleep_for(kResend);
  }
}

}  // namespace

CutShort::CutShort(Clock::time_point deadline, By by) {
  if (!installWakeSignal()) return;
  for (int i = 0; i < static_cast<int>(std::size(slots)); ++i) {
    bool expected = false;
    if (slots[i].taken.compare_exchange_strong(expected, true)) {
      slot_ = i;
      break;
    }
  }
  if (slot_ < 0) return;
  Slot& slot = slots[slot_];
  slot.byStop.store(by == By::StopOrDeadline);
  generation_ = slot.generation.fetch_add(1) + 1;
  slot.thread = ::pthread_self();
  slot.active.store(true);
  if (deadline == Clock::time_point::max()) return;
  try {
    timer_ = std::thread([this, deadline, &slot] {
      {
        std::unique_lock lock(mutex_);
        if (ended_.wait_until(lock, deadline, [this] { return ending_; })) return;
      }
      cutUntilLeft(slot, false);
    });
  } catch (const std::system_error&) {
    // Without the thread only a stop cuts the call short.
  }
}

CutShort::~CutShort() {
  if (slot_ < 0) return;
  Slot& slot = slots[slot_];
  slot.active.store(false);
  if (timer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    ended_.notify_one();
    timer_.join();
  }
  while (cutting.load() != 0) std::this_thread::yield();
  slot.taken.store(false);
}

bool CutShort::cut() const {
  return slot_ >= 0 && slots[slot_].cutGeneration.load() == generation_;
}

void cutShortBlockedCalls() {
  for (Slot& slot : slots) cutUntilLeft(slot, true);
}

}  // namespace keytick::platform
