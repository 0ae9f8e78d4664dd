#pragma once

#include <memory>
#include <string>

#include "platform/key_events/key_events.hpp"

// The Linux layers behind openKeyEvents, which chooses between them at run time. The X11 and
// Wayland layers are defined in their modules (x11/, wayland/), which keytick reaches through
// layer_client.hpp; GNOME's in keytick, which reaches its module through gnome_module.hpp.
namespace keytick::platform {

class HeldRecord;
struct NotOffered;

// XTest on the X server that DISPLAY names.
std::unique_ptr<KeyEvents> openX11KeyEvents(const Scope& ctx);
// The same again, for the guardian, on the server the record names (its process id, 0: any),
// with the authorisation keytick used, which the record keeps; nullptr when no server listens at
// DISPLAY or another one does.
std::unique_ptr<KeyEvents> reopenX11KeyEvents(const Scope& ctx, const HeldRecord& record);

// The first way the Wayland compositor that WAYLAND_DISPLAY names offers of its own: the
// virtual-keyboard protocol, then KWin's fake input (only when the host takes the ways after EI,
// else notOffered->later). nullptr when ctx ends first, or, with notOffered->report set to the
// report to give if GNOME's remote desktop is not offered either, when the compositor offers
// neither (its connection is closed by then).
std::unique_ptr<KeyEvents> openWaylandKeyEvents(const Scope& ctx, NotOffered* notOffered);

// EI (emulated input, libei) from the compositor that WAYLAND_DISPLAY names, handed out on the
// session bus: KWin's, then mutter's. nullptr when ctx ends first, or, with notOffered->report
// set, when neither is offered; fatal when one refuses keytick or fails.
std::unique_ptr<KeyEvents> openEiKeyEvents(const Scope& ctx, NotOffered* notOffered);

// KWin's fake input on the compositor that WAYLAND_DISPLAY names, again, for the guardian: on
// the compositor with process id server (0: any); nullptr when none listens there or another
// one does.
std::unique_ptr<KeyEvents> reopenKdeKeyEvents(const Scope& ctx, int64_t server);

// The virtual keyboard on Mir, again, for the guardian, as reopenKdeKeyEvents.
std::unique_ptr<KeyEvents> reopenMirKeyEvents(const Scope& ctx, int64_t server);

// GNOME's remote desktop (org.gnome.Mutter.RemoteDesktop) on the user's session bus, the way
// taken when the Wayland compositor offers no protocol of its own. nullptr with *offered false
// when no session bus has that name; nullptr with *offered true when ctx ends meanwhile; fatal
// when GNOME refuses a session or does not answer.
std::unique_ptr<KeyEvents> openGnomeKeyEvents(const Scope& ctx, int64_t compositor, bool* offered);

}  // namespace keytick::platform
