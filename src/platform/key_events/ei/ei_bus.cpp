#include "platform/key_events/ei/ei_bus.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/key_events/compositor_process.hpp"
#include "platform/key_events/session_bus.hpp"

namespace keytick::platform {
namespace {

constexpr const char* kKwinName = "org.kde.KWin";
constexpr const char* kKwinPath = "/org/kde/KWin/EIS/RemoteDesktop";
constexpr const char* kKwinInterface = "org.kde.KWin.EIS.RemoteDesktop";
// connectToEIS's capabilities, as the desktop portal numbers them.
constexpr int32_t kKwinKeyboard = 1;
constexpr const char* kMutterName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";
// ConnectToEIS's device-types: the keyboard.
constexpr uint32_t kMutterKeyboard = 1;
constexpr auto kFarewell = std::chrono::seconds(1);

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// An answer, or why there is none.
struct Answer {
  MessagePtr reply;  // a method return or an error; null when stopped or broken
  bool stopped = false;

  const sd_bus_error* error() const {
    return reply && sd_bus_message_is_method_error(reply.get(), nullptr)
               ? sd_bus_message_get_error(reply.get())
               : nullptr;
  }
  bool hasError(std::initializer_list<const char*> names) const {
    const sd_bus_error* e = error();
    for (const char* name : names) {
      if (e != nullptr && sd_bus_error_has_name(e, name)) return true;
    }
    return false;
  }
};

// The error's message, or its name when it has none, on one line.
std::string errorText(const sd_bus_error* e) {
  char text[1024];
  bus::copyError(e, text, sizeof text);
  return text;
}

// Sends call and runs the connection until its answer comes, ctx ends, or the connection breaks.
Answer callAndWait(const Scope& ctx, sd_bus* bus, sd_bus_message* call) {
  Answer answer;
  bus::Reply reply;
  if (!bus::callAsync(bus, call, &reply, bus::kForever)) return answer;
  answer.stopped = bus::waitFor(bus, reply, ctx.doneFd(), bus::kForever) == bus::Waited::Stopped;
  answer.reply.reset(std::exchange(reply.message.p, nullptr));
  return answer;
}

MessagePtr newCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                   const char* member) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, destination, path, interface, member) < 0)
    fatal("out of memory");
  MessagePtr call(m);
  // Nobody is started for keytick: a compositor that is not running offers nothing.
  sd_bus_message_set_auto_start(m, 0);
  return call;
}

// The errors of a name nobody owns, or of a compositor without the way.
const std::initializer_list<const char*> kNotOffered = {
    SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_OBJECT,
    SD_BUS_ERROR_UNKNOWN_METHOD,  SD_BUS_ERROR_UNKNOWN_INTERFACE,
};
const std::initializer_list<const char*> kUnanswered = {SD_BUS_ERROR_NO_REPLY,
                                                        SD_BUS_ERROR_TIMEOUT};

// Whether name's owner may be the compositor WAYLAND_DISPLAY names; false when ctx ends first.
// Where the owner's id cannot be had, the way is taken.
bool ownerMayBeTheCompositor(const Scope& ctx, sd_bus* bus, const char* name, int64_t compositor) {
  bool stopped = false;
  uint32_t owner = bus::ownerProcess(bus, name, ctx.doneFd(), &stopped);
  return !stopped && !plainlyAnotherCompositor(owner, compositor);
}

// The descriptor of a reply's argument, duplicated: the message keeps its own.
UniqueFd socketOf(sd_bus_message* reply, const char* types, int32_t* cookie = nullptr) {
  int fd = -1;
  int r = cookie != nullptr ? sd_bus_message_read(reply, types, &fd, cookie)
                            : sd_bus_message_read(reply, types, &fd);
  if (r < 0) return {};
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

std::optional<EiOffer> kwinEi(const Scope& ctx, BusPtr& bus, int64_t compositor) {
  if (!ownerMayBeTheCompositor(ctx, bus.get(), kKwinName, compositor)) return std::nullopt;
  MessagePtr call = newCall(bus.get(), kKwinName, kKwinPath, kKwinInterface, "connectToEIS");
  if (sd_bus_message_append(call.get(), "i", kKwinKeyboard) < 0) fatal("out of memory");
  Answer answer = callAndWait(ctx, bus.get(), call.get());
  // Before 6.1, or without its EI plugin, KWin has no such object.
  if (!answer.reply || answer.hasError(kNotOffered)) return std::nullopt;
  if (answer.hasError(kUnanswered))
    fatal("KWin did not answer keytick's request for emulated input: " + errorText(answer.error()));
  if (answer.error() != nullptr)
    fatal("KWin refused keytick emulated input: " + errorText(answer.error()));
  EiOffer offer{nullptr, {}, "KWin", "lost the connection to KWin's emulated input", 0};
  offer.socket = socketOf(answer.reply.get(), "hi", &offer.kwinCookie);
  if (!offer.socket) fatal("KWin answered keytick's request for emulated input without a socket");
  offer.bus = std::move(bus);
  return offer;
}

[[noreturn]] void gnomeRefused(const Answer& answer) {
  if (answer.hasError(kUnanswered))
    fatal("GNOME did not answer keytick's request for a remote-desktop session: " +
          errorText(answer.error()));
  fatal("GNOME refused keytick a remote-desktop session: " + errorText(answer.error()));
}

std::optional<EiOffer> mutterEi(const Scope& ctx, BusPtr& bus, int64_t compositor) {
  if (!ownerMayBeTheCompositor(ctx, bus.get(), kMutterName, compositor)) return std::nullopt;
  Answer created =
      callAndWait(ctx, bus.get(),
                  newCall(bus.get(), kMutterName, kMutterPath, kMutterName, "CreateSession").get());
  if (!created.reply || created.hasError(kNotOffered)) return std::nullopt;
  if (created.error() != nullptr) gnomeRefused(created);
  const char* path = nullptr;
  const char* owner = sd_bus_message_get_sender(created.reply.get());
  if (sd_bus_message_read(created.reply.get(), "o", &path) < 0 || owner == nullptr)
    fatal("GNOME answered keytick's request for a remote-desktop session without a session");
  // Everything else goes to the connection that holds the session.
  std::string session = path, holder = owner;

  MessagePtr connect =
      newCall(bus.get(), holder.c_str(), session.c_str(), kMutterSession, "ConnectToEIS");
  if (sd_bus_message_append(connect.get(), "a{sv}", 1, "device-types", "u", kMutterKeyboard) < 0)
    fatal("out of memory");
  Answer connected = callAndWait(ctx, bus.get(), connect.get());
  // mutter 43 and 44 have no EI: the session ends with this connection, and GNOME's own
  // remote-desktop calls are the way.
  if (!connected.reply || connected.hasError({SD_BUS_ERROR_UNKNOWN_METHOD})) return std::nullopt;
  if (connected.error() != nullptr) gnomeRefused(connected);
  EiOffer offer{nullptr, {}, "GNOME", "lost the connection to GNOME's remote desktop", 0};
  offer.socket = socketOf(connected.reply.get(), "h");
  if (!offer.socket) fatal("GNOME answered keytick's request for emulated input without a socket");

  Answer started = callAndWait(
      ctx, bus.get(),
      newCall(bus.get(), holder.c_str(), session.c_str(), kMutterSession, "Start").get());
  if (!started.reply) return std::nullopt;
  if (started.error() != nullptr) gnomeRefused(started);
  offer.bus = std::move(bus);
  return offer;
}

}  // namespace

std::optional<EiOffer> findEi(const Scope& ctx, int64_t compositor) {
  sd_bus* raw = nullptr;
  // Connecting does not wait: sd-bus completes the handshake as the connection is run.
  if (sd_bus_open_user(&raw) < 0) return std::nullopt;
  BusPtr bus(raw);
  if (auto offer = kwinEi(ctx, bus, compositor)) return offer;
  if (ctx.done()) return std::nullopt;
  return mutterEi(ctx, bus, compositor);
}

void disconnectEi(EiOffer& offer) {
  if (!offer.bus || offer.kwinCookie == 0) return;
  sd_bus* bus = offer.bus.get();
  MessagePtr call = newCall(bus, kKwinName, kKwinPath, kKwinInterface, "disconnect");
  if (sd_bus_message_append(call.get(), "i", offer.kwinCookie) < 0 ||
      sd_bus_message_set_expect_reply(call.get(), 0) < 0 ||
      sd_bus_send(bus, call.get(), nullptr) < 0)
    return;
  auto deadline = Scope::Clock::now() + kFarewell;
  for (;;) {
    int events = sd_bus_get_events(bus);
    if (events < 0 || (events & POLLOUT) == 0) return;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Scope::Clock::now());
    if (left.count() <= 0) return;
    pollfd p{sd_bus_get_fd(bus), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    if (sd_bus_process(bus, nullptr) < 0) return;
  }
}

}  // namespace keytick::platform
