#include <string>

#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/key_events/guardian.hpp"
#include "platform/key_events/layer_client.hpp"
#include "text/quote.hpp"

namespace keytick::platform {
namespace {

// Which layers this build has (set by CMake); a layer left out has no module to load.
constexpr bool kHaveWayland = KEYTICK_HAVE_WAYLAND;
constexpr bool kHaveX11 = KEYTICK_HAVE_X11;

// OUTPUT_KEYBOARD_SERVER names the server; unset or empty, a Wayland session is taken to be
// the one the user means.
std::string chosenServer() {
  std::string server = envLookup("OUTPUT_KEYBOARD_SERVER").value_or("");
  if (server.empty()) {
    auto wayland = envLookup("WAYLAND_DISPLAY");
    server = kHaveWayland && wayland && !wayland->empty() ? "wayland" : "x11";
  }
  return server;
}

std::unique_ptr<KeyEvents> openChosen(const Scope& ctx) {
  std::string server = chosenServer();
  if (server == "wayland") {
    if constexpr (kHaveWayland) return openWaylandModule(ctx);
    fatal("this build of keytick has no Wayland support");
  }
  if (server == "x11") {
    if constexpr (kHaveX11) return openX11Module(ctx);
    fatal("this build of keytick has no X11 support");
  }
  fatal("OUTPUT_KEYBOARD_SERVER must be \"wayland\" or \"x11\", not " + text::quote(server));
}

}  // namespace

std::unique_ptr<KeyEvents> openKeyEvents(const Scope& ctx) {
  auto kb = openChosen(ctx);
  // A layer whose server lets go of a vanished client's keys has not adopted the guardian.
  dismissGuardian();
  return kb;
}

// On Wayland KWin's fake input and Mir keep them; which compositor it is is known once
// connected, and the other ways dismiss the guardian.
bool layerMayKeepKeys() {
  std::string server = chosenServer();
  return (kHaveX11 && server == "x11") || (kHaveWayland && server == "wayland");
}

std::unique_ptr<KeyEvents> reopenKeyEvents(const HeldRecord& record, const Scope& ctx) {
  if constexpr (kHaveX11) {
    if (record.layer() == GuardedLayer::X11) return reopenX11Module(ctx, record);
  }
  if constexpr (kHaveWayland) {
    if (record.layer() == GuardedLayer::Kde || record.layer() == GuardedLayer::Mir)
      return reopenWaylandModule(ctx, record);
  }
  return nullptr;
}

}  // namespace keytick::platform
