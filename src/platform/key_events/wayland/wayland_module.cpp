#include <memory>

#include "platform/fatal.hpp"
#include "platform/key_events/guardian.hpp"
#include "platform/key_events/layer_module_entry.hpp"
#include "platform/key_events/layers.hpp"

namespace keytick::platform {
namespace {

// Whether this build has KWin's fake-input layer (set by CMake).
constexpr bool kHaveKde = KEYTICK_HAVE_KDE;

// The Wayland ways whose compositor keeps a dead client's keys: KWin's fake input, and the
// virtual keyboard on Mir.
std::unique_ptr<KeyEvents> reopen(const Scope& ctx, const HeldRecord& record) {
  if (record.layer() == GuardedLayer::Mir) return reopenMirKeyEvents(ctx, record.server());
  if constexpr (kHaveKde) return reopenKdeKeyEvents(ctx, record.server());
  fatal("this build of keytick has no support for KDE's fake input");
}

}  // namespace
}  // namespace keytick::platform

KEYTICK_MODULE_ENTRY const KeytickLayerModule* keytick_wayland_module() {
  using namespace keytick::platform;
  return layerModuleTable<openWaylandKeyEvents, reopen>();
}
