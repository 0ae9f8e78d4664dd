#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/key_events/evdev_codes.hpp"
#include "platform/key_events/key_events.hpp"
#include "platform/key_events/wayland/wayland_requests.hpp"
#include "platform/scope.hpp"
#include "platform/socket.hpp"

// What the Wayland layers share: the connection to the compositor WAYLAND_DISPLAY names, the
// globals it advertises, and sending with the flush, drop and farewell of KeyEvents.
namespace keytick::platform {

// Forgets an object on keytick's side; the compositor is told nothing.
template <typename T>
struct DestroyProxy {
  void operator()(T* p) const { wl_proxy_destroy(reinterpret_cast<wl_proxy*>(p)); }
};
template <typename T>
using ProxyPtr = std::unique_ptr<T, DestroyProxy<T>>;

// The globals the layers look for, by their names in the registry; 0 when not offered.
struct WaylandGlobals {
  uint32_t seat = 0;
  uint32_t virtualKeyboard = 0;
  uint32_t fakeInput = 0;
  uint32_t fakeInputVersion = 0;
  bool kde = false;  // an org_kde_ global that only KWin offers, fake input or not
  bool mir = false;  // a global that only Mir offers
};

class WaylandConnection {
 public:
  // Connected to the compositor, its registry read in one round trip. nullptr when ctx ends
  // first (a compositor that never answers is given up on then); fatal when there is none, or
  // with gone given, nullptr and *gone true when nobody listens at its socket.
  static std::unique_ptr<WaylandConnection> open(const Scope& ctx, bool* gone = nullptr);
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;
  // The objects bound through this connection must be destroyed first.
  ~WaylandConnection();

  wl_display* display() const { return display_; }
  wl_registry* registry() const { return registry_.get(); }
  const WaylandGlobals& globals() const { return globals_; }
  // WAYLAND_DISPLAY's value, quoted for reports.
  const std::string& quotedName() const { return quotedName_; }
  // False once a send was dropped or lost: the compositor has seen keytick hang up, and
  // nothing more is sent.
  bool live() const { return live_; }

  // A round trip that the scope may end: true when the compositor answered; false when the
  // scope ended (then stopped()) or the connection failed.
  bool roundTrip();
  bool stopped() const { return ctx_.done(); }

  // Queues a request with integer arguments only, for the object with this id (wl_proxy_get_id),
  // to be written by keytick itself (WaylandRequests): only after the set-up's round trips, and
  // never while a request made through libwayland waits to be sent.
  void queue(uint32_t object, uint16_t opcode, std::initializer_list<uint32_t> args) {
    if (live_) requests_.add(object, opcode, args);
  }

  // One send of everything queued, keytick's own requests first; when the compositor does not
  // read, waits for room together with the scope. Dropped when the scope ends first, Lost when
  // the connection failed: either way the connection is hung up (the objects bound through it
  // stay to be destroyed).
  Sent send();
  // send, and fatalLost() when the connection failed.
  void flushOrFatal();
  // Fatal "lost the connection to Wayland display NAME", with the compositor's protocol error
  // (its object, code and reason, quoted) when it sent one.
  [[noreturn]] void fatalLost() const;
  // Sends what is queued and waits, at most kFarewell, until the compositor confirms it has
  // read it: a compositor drops a client that hung up before reading what the client sent.
  // True when it did.
  bool farewell();
  // The compositor's process id; 0 when unknown.
  int64_t serverProcess() const;

 private:
  WaylandConnection(const Scope& ctx, wl_display* display, std::string quotedName);

  Scope ctx_;
  wl_display* display_;
  int socket_;
  bool live_ = true;
  ProxyPtr<wl_registry> registry_;
  WaylandGlobals globals_;
  std::string quotedName_;
  // A tick's key requests, each a header and at most three arguments.
  WaylandRequests requests_{2 * kVocabularyKeys * 5};
};

// KWin's fake input on an open connection that advertises it. nullptr when ctx ends meanwhile.
std::unique_ptr<KeyEvents> openKdeKeyEvents(std::unique_ptr<WaylandConnection> connection);

}  // namespace keytick::platform
