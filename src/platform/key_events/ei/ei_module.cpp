#include <memory>

#include "platform/fatal.hpp"
#include "platform/key_events/layer_module_entry.hpp"
#include "platform/key_events/layers.hpp"

namespace keytick::platform {
namespace {

// Both compositors let go of a vanished EI client's keys: no guardian reopens this layer.
std::unique_ptr<KeyEvents> reopen(const Scope&, const HeldRecord&) {
  fatal("keytick's EI layer has no guardian");
}

}  // namespace
}  // namespace keytick::platform

KEYTICK_MODULE_ENTRY const KeytickLayerModule* keytick_ei_module() {
  using namespace keytick::platform;
  return layerModuleTable<openEiKeyEvents, reopen>();
}
