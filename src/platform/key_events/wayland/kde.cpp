#include <string>

#include "fake-input-client-protocol.h"
#include "platform/fatal.hpp"
#include "platform/key_events/evdev_codes.hpp"
#include "platform/key_events/guardian.hpp"
#include "platform/key_events/layers.hpp"
#include "platform/key_events/wayland/wayland_connection.hpp"

namespace keytick::platform {
namespace {

// keyboard_key came with version 4.
constexpr uint32_t kKeyboardKeyVersion = 4;

// KWin keeps the keys of a client that is gone down, so the guardian's record learns of every
// key event; a compositor drops what a client that hung up sent and it had not read yet, so a
// key-up counts only once KWin has answered after it.
class KdeKeyEvents final : public KeyEvents {
 public:
  KdeKeyEvents(std::unique_ptr<WaylandConnection> connection,
               ProxyPtr<org_kde_kwin_fake_input> input)
      : connection_(std::move(connection)),
        input_(std::move(input)),
        inputId_(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(input_.get()))),
        record_(adoptGuardian(GuardedLayer::Kde)) {
    if (record_) record_->setServer(connection_->serverProcess());
  }

  // The protocol has no request that ends the fake input: the last events are sent and
  // confirmed, then the object is forgotten before the connection goes (the members' order).
  ~KdeKeyEvents() override {
    if (connection_->farewell() && record_) record_->confirmed();
  }

  void post(int64_t code, bool down) override {
    unsigned evdev = evdevCode(code);
    if (!connection_->live() || evdev == 0) return;
    if (record_) record_->posting(code, down);
    // Written by keytick itself: libwayland's marshalling allocates for every request.
    connection_->queue(inputId_, ORG_KDE_KWIN_FAKE_INPUT_KEYBOARD_KEY, {evdev, down ? 1u : 0u});
  }

  void flush() override { connection_->flushOrFatal(); }

 private:
  std::unique_ptr<WaylandConnection> connection_;
  ProxyPtr<org_kde_kwin_fake_input> input_;
  uint32_t inputId_;
  HeldRecord* record_;  // nullptr without a guardian
};

}  // namespace

std::unique_ptr<KeyEvents> openKdeKeyEvents(std::unique_ptr<WaylandConnection> connection) {
  const WaylandGlobals& globals = connection->globals();
  if (globals.fakeInputVersion < kKeyboardKeyVersion) {
    fatal("Wayland display " + connection->quotedName() + " offers KDE's fake input version " +
          std::to_string(globals.fakeInputVersion) + ", without key events (version " +
          std::to_string(kKeyboardKeyVersion) + ")");
  }
  ProxyPtr<org_kde_kwin_fake_input> input(static_cast<org_kde_kwin_fake_input*>(
      wl_registry_bind(connection->registry(), globals.fakeInput,
                       &org_kde_kwin_fake_input_interface, kKeyboardKeyVersion)));
  // Without it KWin drops every event, silently.
  org_kde_kwin_fake_input_authenticate(input.get(), "keytick", "produces keyboard input");
  if (connection->roundTrip()) {
    return std::make_unique<KdeKeyEvents>(std::move(connection), std::move(input));
  }
  // The object goes before its connection, a parameter.
  if (connection->stopped()) return nullptr;
  connection->fatalLost();
}

std::unique_ptr<KeyEvents> reopenKdeKeyEvents(const Scope& ctx, int64_t server) {
  bool gone = false;
  auto connection = WaylandConnection::open(ctx, &gone);
  if (!connection) return nullptr;
  if (server != 0 && connection->serverProcess() != server) return nullptr;
  if (connection->globals().fakeInput == 0) {
    fatal("Wayland display " + connection->quotedName() + " offers no fake input");
  }
  return openKdeKeyEvents(std::move(connection));
}

}  // namespace keytick::platform
