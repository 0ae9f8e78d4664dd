#include "platform/fatal.hpp"
#include "platform/key_events/guardian.hpp"

namespace keytick::platform {

std::unique_ptr<KeyEvents> openKeyEvents(const Scope&) {
  fatal("this build of keytick has no key-event support");
}

bool layerMayKeepKeys() { return false; }

std::unique_ptr<KeyEvents> reopenKeyEvents(const HeldRecord&, const Scope&) { return nullptr; }

}  // namespace keytick::platform
