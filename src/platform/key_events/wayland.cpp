#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/key_events/evdev_codes.hpp"
#include "platform/fatal.hpp"
#include "platform/key_events/layers.hpp"
#include "platform/socket.hpp"
#include "text/quote.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace keytick::platform {
namespace {

struct Disconnect {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
using DisplayPtr = std::unique_ptr<wl_display, Disconnect>;

// Forgets an object on keytick's side; the compositor is told nothing.
template <typename T>
struct DestroyProxy {
  void operator()(T* p) const { wl_proxy_destroy(reinterpret_cast<wl_proxy*>(p)); }
};
template <typename T>
using ProxyPtr = std::unique_ptr<T, DestroyProxy<T>>;

struct XkbUnref {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// How long keytick waits at the end for the compositor to confirm that it has taken the last
// events: a compositor drops a client that hung up before reading what the client sent.
constexpr auto kFarewell = std::chrono::seconds(1);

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

// The globals keytick binds, by their names in the registry; 0 when not offered.
struct Globals {
  uint32_t seat = 0;
  uint32_t manager = 0;
};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
      auto* globals = static_cast<Globals*>(data);
      std::string_view found(interface);
      if (found == wl_seat_interface.name && globals->seat == 0) globals->seat = name;
      if (found == zwp_virtual_keyboard_manager_v1_interface.name) globals->manager = name;
    },
    [](void*, wl_registry*, uint32_t) {},
};

enum class Sent { All, Dropped, Lost };

class WaylandKeyEvents final : public KeyEvents {
 public:
  WaylandKeyEvents(Scope ctx, DisplayPtr display, ProxyPtr<wl_seat> seat,
                   ProxyPtr<zwp_virtual_keyboard_manager_v1> manager,
                   ProxyPtr<zwp_virtual_keyboard_v1> keyboard, std::string quotedName)
      : ctx_(std::move(ctx)),
        display_(std::move(display)),
        seat_(std::move(seat)),
        manager_(std::move(manager)),
        keyboard_(std::move(keyboard)),
        quotedName_(std::move(quotedName)) {}

  // The last events are sent before the keyboard goes, and the keyboard goes before the
  // connection.
  ~WaylandKeyEvents() override {
    if (!display_) return;
    zwp_virtual_keyboard_v1_destroy(keyboard_.release());
    bool confirmed = false;
    ProxyPtr<wl_callback> callback(wl_display_sync(display_.get()));
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback.get(), &listener, &confirmed);
    if (send() != Sent::All) return;
    int fd = wl_display_get_fd(display_.get());
    auto deadline = Scope::Clock::now() + kFarewell;
    while (!confirmed && wl_display_prepare_read(display_.get()) == 0) {
      if (!waitReadyUntil(fd, POLLIN, deadline)) {
        wl_display_cancel_read(display_.get());
        break;
      }
      if (wl_display_read_events(display_.get()) != 0) break;
      if (wl_display_dispatch_pending(display_.get()) < 0) break;
    }
  }

  void post(int64_t code, bool down) override {
    unsigned evdev = evdevCode(code);
    if (!display_ || evdev == 0) return;
    zwp_virtual_keyboard_v1_key(keyboard_.get(), nowMilliseconds(), evdev, down ? 1 : 0);
  }

  void flush() override {
    if (send() == Sent::Lost) fatal("lost the connection to Wayland display " + quotedName_);
  }

 private:
  // One send of everything queued; when the compositor does not read, waits for room together
  // with ctx_, and drops the connection when ctx_ ends first.
  Sent send() {
    if (!display_) return Sent::Dropped;
    while (wl_display_flush(display_.get()) < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && waitReady(ctx_, wl_display_get_fd(display_.get()), POLLOUT)) continue;
      Sent why = errno == EAGAIN ? Sent::Dropped : Sent::Lost;
      drop();
      return why;
    }
    return Sent::All;
  }

  void drop() {
    keyboard_.reset();
    manager_.reset();
    seat_.reset();
    display_.reset();
  }

  Scope ctx_;
  DisplayPtr display_;  // empty once dropped
  ProxyPtr<wl_seat> seat_;
  ProxyPtr<zwp_virtual_keyboard_manager_v1> manager_;
  ProxyPtr<zwp_virtual_keyboard_v1> keyboard_;
  std::string quotedName_;
};

}  // namespace

std::unique_ptr<KeyEvents> openWaylandKeyEvents(const Scope& ctx) {
  // The names libwayland itself would use.
  std::string name = envLookup("WAYLAND_DISPLAY").value_or("");
  if (name.empty()) name = "wayland-0";
  std::string quoted = text::quote(name);
  const std::string cannot = "cannot connect to Wayland display " + quoted + ": ";
  std::string path = name;
  if (name[0] != '/') {
    auto runtime = envLookup("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) fatal(cannot + "XDG_RUNTIME_DIR is not set");
    path = *runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) fatal(cannot + errnoText(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());
  int err = 0;
  UniqueFd fd = connectStream(ctx, reinterpret_cast<sockaddr*>(&address), sizeof address, &err);
  if (!fd && err == ECANCELED) return nullptr;
  if (!fd) fatal(cannot + errnoText(err));

  int socket = fd.get();
  DisplayPtr display(wl_display_connect_to_fd(fd.release()));
  if (!display) fatal(cannot + errnoText(errno));
  Globals globals;
  ProxyPtr<wl_seat> seat;
  ProxyPtr<zwp_virtual_keyboard_manager_v1> manager;
  ProxyPtr<zwp_virtual_keyboard_v1> keyboard;
  bool answered;
  bool virtualKeyboard = true;
  {
    // A compositor that never answers would hold the round trips for ever.
    ShutdownOnCancel watch(ctx, socket);
    ProxyPtr<wl_registry> registry(wl_display_get_registry(display.get()));
    wl_registry_add_listener(registry.get(), &kRegistryListener, &globals);
    answered = wl_display_roundtrip(display.get()) >= 0;
    virtualKeyboard = globals.manager != 0;
    if (answered && virtualKeyboard && globals.seat == 0)
      fatal("Wayland display " + quoted + " has no seat");
    if (answered && virtualKeyboard) {
      seat.reset(static_cast<wl_seat*>(
          wl_registry_bind(registry.get(), globals.seat, &wl_seat_interface, 1)));
      manager.reset(static_cast<zwp_virtual_keyboard_manager_v1*>(wl_registry_bind(
          registry.get(), globals.manager, &zwp_virtual_keyboard_manager_v1_interface, 1)));
      keyboard.reset(
          zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager.get(), seat.get()));
      uint32_t size = 0;
      UniqueFd keymap = usKeymap(&size);
      zwp_virtual_keyboard_v1_keymap(keyboard.get(), kKeymapXkbText, keymap.get(), size);
      // A compositor that refuses the keyboard says so before it answers.
      answered = wl_display_roundtrip(display.get()) >= 0;
    }
  }
  if (ctx.done()) return nullptr;
  if (answered && !virtualKeyboard) {
    display.reset();
    bool offered = false;
    auto gnome = openGnomeKeyEvents(ctx, &offered);
    if (!offered) {
      fatal("Wayland display " + quoted +
            " offers no way to post key events (no virtual keyboard, no KDE fake input, no GNOME "
            "remote desktop); set OUTPUT_KEYBOARD_SERVER=x11 to post to X11 windows through "
            "XWayland");
    }
    return gnome;
  }
  if (!answered) {
    const wl_interface* interface = nullptr;
    if (wl_display_get_error(display.get()) == EPROTO &&
        wl_display_get_protocol_error(display.get(), &interface, nullptr) ==
            ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED &&
        interface == &zwp_virtual_keyboard_manager_v1_interface) {
      fatal("Wayland display " + quoted + " refuses keytick a virtual keyboard");
    }
    fatal("lost the connection to Wayland display " + quoted);
  }
  return std::make_unique<WaylandKeyEvents>(ctx, std::move(display), std::move(seat),
                                            std::move(manager), std::move(keyboard), quoted);
}

}  // namespace keytick::platform
