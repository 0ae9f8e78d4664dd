#pragma once

#include <cstdint>

#include "platform/scope.hpp"

// Whether a way found on the session bus belongs to the compositor WAYLAND_DISPLAY names: a
// compositor nested in a desktop shares that desktop's bus, where the desktop's own compositor
// owns the names.
namespace keytick::platform {

// The process listening at the socket WAYLAND_DISPLAY names (its peer credentials); 0 when it
// cannot be had, or when ctx ends first.
int64_t waylandCompositorProcess(const Scope& ctx);

// Whether owner, the process that owns a name on the bus, is plainly another compositor than
// compositor: neither that process nor a child of it (on Plasma 6 a wrapper listens at the socket
// and runs KWin as its child). False when either id is unknown (0) or the system cannot say.
bool plainlyAnotherCompositor(int64_t owner, int64_t compositor);

}  // namespace keytick::platform
