#include "platform/fatal.hpp"
#include "platform/key_events/key_events.hpp"

namespace keytick::platform {

std::unique_ptr<KeyEvents> openKeyEvents(const Scope&) {
  fatal("this build of keytick has no key-event support");
}

}  // namespace keytick::platform
