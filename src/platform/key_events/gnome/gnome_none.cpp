#include "platform/key_events/layers.hpp"

namespace keytick::platform {

// A build without libsystemd: no session bus is ever offered.
std::unique_ptr<KeyEvents> openGnomeKeyEvents(const Scope&, int64_t, bool* offered) {
  *offered = false;
  return nullptr;
}

}  // namespace keytick::platform
