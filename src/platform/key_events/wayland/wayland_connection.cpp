#include "platform/key_events/wayland/wayland_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>

#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/socket.hpp"
#include "text/quote.hpp"

namespace keytick::platform {
namespace {

// How long keytick waits at the end for the compositor to confirm that it has read the last
// events.
constexpr auto kFarewell = std::chrono::seconds(1);

constexpr std::string_view kVirtualKeyboard = "zwp_virtual_keyboard_manager_v1";
constexpr std::string_view kFakeInput = "org_kde_kwin_fake_input";
constexpr std::string_view kKdePrefix = "org_kde_";
// A global that only Mir offers (by default).
constexpr std::string_view kMirShell = "mir_shell_v1";
// KDE's protocols that wlroots compositors offer too: they do not make a compositor KWin.
constexpr std::string_view kSharedWithWlroots[] = {"org_kde_kwin_server_decoration_manager",
                                                   "org_kde_kwin_idle"};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
      auto* globals = static_cast<WaylandGlobals*>(data);
      std::string_view found(interface);
      if (found == wl_seat_interface.name && globals->seat == 0) globals->seat = name;
      if (found == kVirtualKeyboard) globals->virtualKeyboard = name;
      if (found == kMirShell) globals->mir = true;
      if (found == kFakeInput) {
        globals->fakeInput = name;
        globals->fakeInputVersion = version;
      }
      if (found.substr(0, kKdePrefix.size()) == kKdePrefix &&
          std::find(std::begin(kSharedWithWlroots), std::end(kSharedWithWlroots), found) ==
              std::end(kSharedWithWlroots)) {
        globals->kde = true;
      }
    },
    [](void*, wl_registry*, uint32_t) {},
};

// What libwayland logged last (a compositor's protocol error among it), which keytick's report
// carries instead of libwayland writing it to standard error.
struct LibraryLog {
  std::mutex mutex;
  std::string last;
} libraryLog;

void keepLibraryLog(const char* format, va_list args) {
  char text[4096];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  std::string_view line(text, std::min(static_cast<size_t>(n), sizeof text - 1));
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(libraryLog.mutex);
  libraryLog.last = line;
}

std::string lastLibraryLog() {
  std::lock_guard lock(libraryLog.mutex);
  return libraryLog.last;
}

}  // namespace

WaylandConnection::WaylandConnection(const Scope& ctx, wl_display* display, std::string quotedName)
    : ctx_(ctx),
      display_(display),
      socket_(wl_display_get_fd(display)),
      quotedName_(std::move(quotedName)) {}

WaylandConnection::~WaylandConnection() {
  registry_.reset();
  wl_display_disconnect(display_);
}

std::unique_ptr<WaylandConnection> WaylandConnection::open(const Scope& ctx, bool* gone) {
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
  if (!fd && gone && (err == ECONNREFUSED || err == ENOENT)) {
    *gone = true;
    return nullptr;
  }
  if (!fd) fatal(cannot + errnoText(err));

  wl_log_set_handler_client(keepLibraryLog);
  {
    std::lock_guard lock(libraryLog.mutex);
    libraryLog.last.clear();
  }
  // The descriptor is the display's from here on, even when it fails.
  wl_display* display = wl_display_connect_to_fd(fd.release());
  if (display == nullptr) fatal(cannot + errnoText(errno));
  std::unique_ptr<WaylandConnection> connection(new WaylandConnection(ctx, display, quoted));
  connection->registry_.reset(wl_display_get_registry(display));
  wl_registry_add_listener(connection->registry(), &kRegistryListener, &connection->globals_);
  if (connection->roundTrip()) return connection;
  if (connection->stopped()) return nullptr;
  connection->fatalLost();
}

bool WaylandConnection::roundTrip() {
  // A compositor that never answers would hold the round trip for ever.
  ShutdownOnCancel watch(ctx_, socket_);
  return wl_display_roundtrip(display_) >= 0 && !ctx_.done();
}

Sent WaylandConnection::send() {
  if (!live_) return Sent::Dropped;
  Sent why = requests_.empty() ? Sent::All : requests_.send(ctx_, socket_);
  while (why == Sent::All && wl_display_flush(display_) < 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN && waitReady(ctx_, socket_, POLLOUT)) continue;
    why = errno == EAGAIN ? Sent::Dropped : Sent::Lost;
  }
  if (why != Sent::All) {
    // The compositor sees keytick hang up; the objects stay valid on keytick's side.
    ::shutdown(socket_, SHUT_RDWR);
    live_ = false;
    requests_.clear();
  }
  return why;
}

void WaylandConnection::flushOrFatal() {
  if (send() == Sent::Lost) fatalLost();
}

void WaylandConnection::fatalLost() const {
  std::string lost = "lost the connection to Wayland display " + quotedName_;
  if (wl_display_get_error(display_) != EPROTO) fatal(lost);
  // The compositor's reason reaches keytick only through libwayland's log, as "OBJECT: error
  // CODE: REASON" (OBJECT "interface@id", or another form for an object that is gone).
  const wl_interface* interface = nullptr;
  uint32_t id = 0;
  uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
  std::string object = interface != nullptr
                           ? std::string(interface->name) + "@" + std::to_string(id)
                           : "object " + std::to_string(id);
  lost += ": protocol error " + std::to_string(code) + " on " + object;
  std::string log = lastLibraryLog();
  // libwayland writes the code as a signed number.
  std::string marker = ": error " + std::to_string(static_cast<int32_t>(code)) + ": ";
  auto at = log.find(marker);
  if (at != std::string::npos) log.erase(0, at + marker.size());
  fatal(log.empty() ? lost : lost + ": " + text::quote(log));
}

int64_t WaylandConnection::serverProcess() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

bool WaylandConnection::farewell() {
  // keytick's own requests leave before libwayland's sync.
  if (!live_ || send() != Sent::All) return false;
  bool confirmed = false;
  ProxyPtr<wl_callback> callback(wl_display_sync(display_));
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback.get(), &listener, &confirmed);
  if (send() != Sent::All) return false;
  auto deadline = Scope::Clock::now() + kFarewell;
  while (!confirmed) {
    // Events already read are dispatched first.
    if (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) break;
      continue;
    }
    if (!waitReadyUntil(socket_, POLLIN, deadline)) {
      wl_display_cancel_read(display_);
      break;
    }
    if (wl_display_read_events(display_) != 0) break;
    if (wl_display_dispatch_pending(display_) < 0) break;
  }
  return confirmed;
}

}  // namespace keytick::platform
