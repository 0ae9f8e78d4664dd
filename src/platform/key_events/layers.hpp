#pragma once

#include <memory>

#include "platform/key_events/key_events.hpp"

// The two Linux layers behind openKeyEvents, which chooses between them at run time. A layer
// left out of the build is declared here all the same and never called.
namespace keytick::platform {

// XTest on the X server that DISPLAY names.
std::unique_ptr<KeyEvents> openX11KeyEvents(const Scope& ctx);

// The virtual-keyboard protocol on the Wayland compositor that WAYLAND_DISPLAY names.
std::unique_ptr<KeyEvents> openWaylandKeyEvents(const Scope& ctx);

}  // namespace keytick::platform
