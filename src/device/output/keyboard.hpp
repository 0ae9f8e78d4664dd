#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "device/output/output.hpp"
#include "platform/key_events/key_events.hpp"

namespace keytick::output {

// Posts real key events for the held keys: key-ups for the keys pressed last, then key-downs
// for the new ones. Sends nothing during the first two seconds after it is created. Connecting
// to the server wakes on ctx, which the facility also waits with for a server that stops reading.
std::unique_ptr<Output> NewKeyboard(const platform::Scope& ctx);

// The time source of the keyboard device; tests replace it so that they need not sleep.
struct KeyboardClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  // Blocks until now() has reached the given time.
  std::function<void(TimePoint)> sleepUntil;
};

// The monotonic clock and a blocking sleep.
KeyboardClock realKeyboardClock();

// The keyboard device over a given facility and clock; it is created at clock.now().
std::unique_ptr<Output> NewKeyboard(std::unique_ptr<platform::KeyEvents> kb, KeyboardClock clock);

}  // namespace keytick::output
