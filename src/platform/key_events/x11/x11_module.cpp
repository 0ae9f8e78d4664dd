#include <memory>

#include "platform/key_events/layer_module_entry.hpp"
#include "platform/key_events/layers.hpp"

namespace keytick::platform {
namespace {

std::unique_ptr<KeyEvents> open(const Scope& ctx, NotOffered*) { return openX11KeyEvents(ctx); }

}  // namespace
}  // namespace keytick::platform

KEYTICK_MODULE_ENTRY const KeytickLayerModule* keytick_x11_module() {
  using namespace keytick::platform;
  return layerModuleTable<open, reopenX11KeyEvents>();
}
