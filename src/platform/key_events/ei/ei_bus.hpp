#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/scope.hpp"

// The ways the compositors hand out an EI socket on the user's session bus: KWin's
// org.kde.KWin.EIS.RemoteDesktop, and a remote-desktop session of mutter's.
namespace keytick::platform {

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

// An EI socket handed out, with the bus connection it came by: both compositors end the
// client's EI once that connection closes, so it stays open as long as EI's.
struct EiOffer {
  BusPtr bus;
  UniqueFd socket;
  std::string compositor;  // "KWin" or "GNOME", for the reports
  std::string lost;        // the report of a lost connection
  int32_t kwinCookie = 0;  // KWin's name for the client, for disconnect; 0 for mutter
};

// KWin's way, then mutter's, each skipped when the name's owner is plainly another compositor
// than compositor, the process id of the one WAYLAND_DISPLAY names (0: unknown, any is taken).
// nullopt when neither is offered or ctx ends first (every call is waited for together with ctx, as
// long as it takes); fatal when a compositor refuses.
std::optional<EiOffer> findEi(const Scope& ctx, int64_t compositor);

// Tells KWin that keytick's EI client is done, without waiting for an answer; waits at most
// a second for the bus to take the message.
void disconnectEi(EiOffer& offer);

}  // namespace keytick::platform
