#pragma once

#include <cstdint>
#include <memory>

#include "platform/scope.hpp"

namespace keytick::platform {

// System-wide key events for macOS virtual key codes (the codes of key::Key), posted to the
// session that has the keyboard focus.
class KeyEvents {
 public:
  virtual ~KeyEvents() = default;
  // Queues one key-down (down = true) or key-up event for a macOS virtual key code. A code that
  // has no key on this platform is ignored.
  virtual void post(int64_t code, bool down) = 0;
  // Sends what post has queued, in order, without waiting for an answer. Should the server stop
  // reading, it waits for room together with the scope it was opened with; when that scope
  // ends first, the connection is dropped and later events go nowhere.
  virtual void flush() = 0;
};

// The platform's facility, connected to the server the environment names; fatal when it cannot
// be opened (no server, no support in this build). nullptr when ctx ends while connecting.
std::unique_ptr<KeyEvents> openKeyEvents(const Scope& ctx);

}  // namespace keytick::platform
