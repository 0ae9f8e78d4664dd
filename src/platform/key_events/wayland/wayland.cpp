#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/evdev_codes.hpp"
#include "platform/key_events/guardian.hpp"
#include "platform/key_events/layer_module_entry.hpp"
#include "platform/key_events/layers.hpp"
#include "platform/key_events/wayland/wayland_connection.hpp"
#include "text/quote.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace keytick::platform {
namespace {

// Whether this build has KWin's fake-input layer (set by CMake); when not, it is never called,
// so it need not be linked.
constexpr bool kHaveKde = KEYTICK_HAVE_KDE;

struct XkbUnref {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// The keymap format of wl_keyboard's keymap_format.xkb_v1.
constexpr uint32_t kKeymapXkbText = 1;

uint32_t nowMilliseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1'000'000);
}

// The US keyboard in XKB text, in a sealed memory file the compositor can map but nobody can
// change; size counts the terminating NUL, as wl_keyboard's keymaps do.
UniqueFd usKeymap(uint32_t* size) {
  const std::string failed = "cannot compile the US keymap (evdev, pc105, us)";
  // The names are keytick's own, whatever the environment's XKB_DEFAULT_* say.
  std::unique_ptr<xkb_context, XkbUnref> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) fatal(failed);
  // keytick reports a failure in one line of its own.
  xkb_context_set_log_fn(context.get(), [](xkb_context*, xkb_log_level, const char*, va_list) {});
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  std::unique_ptr<xkb_keymap, XkbUnref> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) fatal(failed);
  std::unique_ptr<char, decltype(&std::free)> text(
      xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
  if (!text) fatal(failed);
  std::string_view bytes(text.get(), std::strlen(text.get()) + 1);

  UniqueFd fd(::memfd_create("keytick-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) fatal("memfd_create: " + errnoText(errno));
  *size = static_cast<uint32_t>(bytes.size());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("write keymap: " + errnoText(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    fatal("seal keymap: " + errnoText(errno));
  return fd;
}

// The wlroots compositors let go of the keys of a client that is gone; Mir keeps them down, so
// there the guardian's record learns of every key event, and a key-up counts only once Mir has
// answered after it (as with KWin's fake input).
class WaylandKeyEvents final : public KeyEvents {
 public:
  WaylandKeyEvents(std::unique_ptr<WaylandConnection> connection, ProxyPtr<wl_seat> seat,
                   ProxyPtr<zwp_virtual_keyboard_manager_v1> manager,
                   ProxyPtr<zwp_virtual_keyboard_v1> keyboard)
      : connection_(std::move(connection)),
        seat_(std::move(seat)),
        manager_(std::move(manager)),
        keyboard_(std::move(keyboard)),
        keyboardId_(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(keyboard_.get()))),
        record_(connection_->globals().mir ? adoptGuardian(GuardedLayer::Mir) : nullptr) {
    if (record_) record_->setServer(connection_->serverProcess());
  }

  // The last events are sent before the keyboard goes, and the keyboard goes before the
  // connection (the members' order).
  ~WaylandKeyEvents() override {
    if (!connection_->live()) return;
    // keytick's own requests leave before libwayland's destroy.
    if (connection_->send() != Sent::All) return;
    zwp_virtual_keyboard_v1_destroy(keyboard_.release());
    if (connection_->farewell() && record_) record_->confirmed();
  }

  void post(int64_t code, bool down) override {
    unsigned evdev = evdevCode(code);
    if (!connection_->live() || evdev == 0) return;
    if (record_) record_->posting(code, down);
    // The events of a tick, posted within microseconds, share the time of the first; written by
    // keytick itself, as libwayland's marshalling allocates for every request.
    if (!queued_) time_ = nowMilliseconds();
    queued_ = true;
    connection_->queue(keyboardId_, ZWP_VIRTUAL_KEYBOARD_V1_KEY, {time_, evdev, down ? 1u : 0u});
  }

  void flush() override {
    queued_ = false;
    connection_->flushOrFatal();
  }

 private:
  std::unique_ptr<WaylandConnection> connection_;
  ProxyPtr<wl_seat> seat_;
  ProxyPtr<zwp_virtual_keyboard_manager_v1> manager_;
  ProxyPtr<zwp_virtual_keyboard_v1> keyboard_;
  uint32_t keyboardId_;
  HeldRecord* record_;   // nullptr but on Mir with a guardian
  bool queued_ = false;  // since the last flush
  uint32_t time_ = 0;    // of the events queued, in milliseconds
};

// The virtual keyboard on a connection that advertises it. nullptr when ctx ends meanwhile.
std::unique_ptr<KeyEvents> openVirtualKeyboard(std::unique_ptr<WaylandConnection> connection) {
  const WaylandGlobals& globals = connection->globals();
  const std::string& quoted = connection->quotedName();
  if (globals.seat == 0) fatal("Wayland display " + quoted + " has no seat");
  ProxyPtr<wl_seat> seat(static_cast<wl_seat*>(
      wl_registry_bind(connection->registry(), globals.seat, &wl_seat_interface, 1)));
  ProxyPtr<zwp_virtual_keyboard_manager_v1> manager(static_cast<zwp_virtual_keyboard_manager_v1*>(
      wl_registry_bind(connection->registry(), globals.virtualKeyboard,
                       &zwp_virtual_keyboard_manager_v1_interface, 1)));
  ProxyPtr<zwp_virtual_keyboard_v1> keyboard(
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager.get(), seat.get()));
  uint32_t size = 0;
  UniqueFd keymap = usKeymap(&size);
  zwp_virtual_keyboard_v1_keymap(keyboard.get(), kKeymapXkbText, keymap.get(), size);
  // A compositor that refuses the keyboard says so before it answers.
  if (connection->roundTrip()) {
    return std::make_unique<WaylandKeyEvents>(std::move(connection), std::move(seat),
                                              std::move(manager), std::move(keyboard));
  }
  // The objects go before their connection, a parameter.
  if (connection->stopped()) return nullptr;
  wl_display* display = connection->display();
  const wl_interface* interface = nullptr;
  if (wl_display_get_error(display) == EPROTO &&
      wl_display_get_protocol_error(display, &interface, nullptr) ==
          ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED &&
      interface == &zwp_virtual_keyboard_manager_v1_interface) {
    fatal("Wayland display " + quoted + " refuses keytick a virtual keyboard");
  }
  connection->fatalLost();
}

// The path KWin looks for in the desktop entries: this program's, as the system shows it to
// other processes.
std::string programAsKwinSeesIt() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "this program";
  return text::plainOrQuoted(std::string_view(path, static_cast<size_t>(n)));
}

}  // namespace

// The first way the compositor offers: the virtual keyboard (wlroots), KWin's fake input.
std::unique_ptr<KeyEvents> openWaylandKeyEvents(const Scope& ctx, NotOffered* notOffered) {
  auto connection = WaylandConnection::open(ctx);
  if (!connection) return nullptr;
  const WaylandGlobals& globals = connection->globals();
  if (globals.virtualKeyboard != 0) return openVirtualKeyboard(std::move(connection));
  // KWin 6.1 and later hand out EI, which comes first; fake input is for the releases before.
  if ((globals.fakeInput != 0 || globals.kde) && !hostTakesLateWays()) {
    notOffered->later = true;
    return nullptr;
  }
  if (globals.fakeInput != 0) {
    if constexpr (kHaveKde) return openKdeKeyEvents(std::move(connection));
    fatal("Wayland display " + connection->quotedName() +
          " offers KDE's fake input, which this build of keytick has no support for");
  }
  if (globals.kde) {
    fatal(
        "KWin offers fake input only to a program that a desktop entry names "
        "(X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input); none names " +
        programAsKwinSeesIt() +
        ": install keytick (make install, or the package) and run the installed one, or set "
        "OUTPUT_KEYBOARD_SERVER=x11 to post to X11 windows through XWayland");
  }
  if (globals.mir) {
    notOffered->report =
        "Wayland display " + connection->quotedName() +
        " is Mir, which offers the virtual keyboard only when started with "
        "--add-wayland-extensions=zwp_virtual_keyboard_manager_v1; start it so, or set "
        "OUTPUT_KEYBOARD_SERVER=x11 to post to X11 windows through XWayland";
    return nullptr;
  }
  notOffered->report = "Wayland display " + connection->quotedName() +
                " offers no way to post key events (no virtual keyboard, no KDE fake input, no "
                "GNOME remote desktop); set OUTPUT_KEYBOARD_SERVER=x11 to post to X11 windows "
                "through XWayland";
  return nullptr;
}

std::unique_ptr<KeyEvents> reopenMirKeyEvents(const Scope& ctx, int64_t server) {
  bool gone = false;
  auto connection = WaylandConnection::open(ctx, &gone);
  if (!connection) return nullptr;
  if (server != 0 && connection->serverProcess() != server) return nullptr;
  if (connection->globals().virtualKeyboard == 0) {
    fatal("Wayland display " + connection->quotedName() + " offers no virtual keyboard");
  }
  return openVirtualKeyboard(std::move(connection));
}

}  // namespace keytick::platform
