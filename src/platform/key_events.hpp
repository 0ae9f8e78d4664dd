#pragma once

#include <cstdint>
#include <memory>

namespace keytick::platform {

// System-wide key events for macOS virtual key codes (the codes of key::Key), posted to the
// session that has the keyboard focus.
class KeyEvents {
 public:
  virtual ~KeyEvents() = default;
  // Queues one key-down (down = true) or key-up event for a macOS virtual key code. A code that
  // has no key on this platform is ignored.
  virtual void post(int64_t code, bool down) = 0;
  // Sends what post has queued, in order, without waiting for an answer.
  virtual void flush() = 0;
};

// The platform's facility; fatal when it cannot be opened (no display, no support in this build).
std::unique_ptr<KeyEvents> openKeyEvents();

}  // namespace keytick::platform
