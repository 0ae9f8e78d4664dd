#pragma once

#include <cstdint>
#include <memory>

#include "platform/key_events/key_events.hpp"

// keytick's side of the X11 and Wayland layers, whose code lives in modules (layer_module.hpp):
// each call loads the module it needs (fatal when it is missing or refused), then asks it.
namespace keytick::platform {

class HeldRecord;

// XTest on the X server that DISPLAY names (keytick-x11.so).
std::unique_ptr<KeyEvents> openX11Module(const Scope& ctx);
// The same again for the guardian, on the server the record names (its process id, 0: any) and
// with the authorisation it keeps; nullptr when that server is gone.
std::unique_ptr<KeyEvents> reopenX11Module(const Scope& ctx, const HeldRecord& record);

// The first way the Wayland compositor that WAYLAND_DISPLAY names offers (keytick-wayland.so):
// the virtual keyboard, KWin's fake input, then GNOME's remote desktop (keytick-gnome.so).
std::unique_ptr<KeyEvents> openWaylandModule(const Scope& ctx);
// KWin's fake input or Mir's virtual keyboard, as the record says, again for the guardian, as
// reopenX11Module.
std::unique_ptr<KeyEvents> reopenWaylandModule(const Scope& ctx, const HeldRecord& record);

}  // namespace keytick::platform
