// keytick's GNOME module: a keyboard-only session of org.gnome.Mutter.RemoteDesktop on the
// user's session bus, through sd-bus. Built without exceptions and without the C++ library (see
// gnome_module.hpp), so it allocates with calloc and owns through small guards of its own.
#include "platform/key_events/gnome/gnome_module.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/key_events/session_bus.hpp"

namespace {

using namespace keytick::platform::bus;

constexpr const char* kName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
// How long the end waits for GNOME to confirm Stop, as the other layers wait for their server.
constexpr uint64_t kFarewellUsec = 1'000'000;
// evdev codes of keytick's vocabulary are all below this.
constexpr unsigned kCodes = 128;

// Whether a method call's error says that no answer came, rather than a refusal.
bool unanswered(const sd_bus_error* e) {
  return sd_bus_error_has_names(e, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT);
}

void copyText(const char* text, char* out, size_t size) {
  sd_bus_error e{nullptr, text, 0};
  copyError(&e, out, size);
}

}  // namespace

struct KeytickGnomeSession {
  sd_bus* bus;          // null once dropped
  char* owner;          // the unique name of the connection that holds the session
  char* path;           // the session's object
  sd_bus_slot* gone;    // NameOwnerChanged of owner
  sd_bus_slot* closed;  // the session's Closed
  bool lost;            // a signal said the session ended, or a send failed
  bool stalled;         // the bus stopped reading and the stop request came first: sends nothing
  // The cookie of Start, which the messages made before the first tick are sealed with: nobody
  // answers them, so a number used already serves as well as any.
  uint64_t cookie;
  // One sealed NotifyKeyboardKeycode per code and state, made by prepare before the first tick
  // and sent again each time: a tick builds no message.
  sd_bus_message* keys[kCodes][2];
};

namespace {

int onGone(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<KeytickGnomeSession*>(data)->lost = true;
  return 0;
}

void dropBus(KeytickGnomeSession* s) {
  for (auto& pair : s->keys) {
    for (auto*& m : pair) m = sd_bus_message_unref(m);
  }
  s->gone = sd_bus_slot_unref(s->gone);
  s->closed = sd_bus_slot_unref(s->closed);
  // Closing without flushing: whatever the bus did not take is dropped.
  s->bus = sd_bus_close_unref(s->bus);
}

void freeSession(KeytickGnomeSession* s) {
  dropBus(s);
  std::free(s->owner);
  std::free(s->path);
  std::free(s);
}

KeytickGnomeOpened refuse(KeytickGnomeSession* s, const sd_bus_error* e, char* error, size_t size) {
  copyError(e, error, size);
  freeSession(s);
  return kKeytickGnomeRefused;
}

KeytickGnomeOpened refuse(KeytickGnomeSession* s, const char* text, char* error, size_t size) {
  copyText(text, error, size);
  freeSession(s);
  return kKeytickGnomeRefused;
}

// A refusal, or no answer at all, as the error of a method call says.
KeytickGnomeOpened fail(KeytickGnomeSession* s, const sd_bus_error* e, char* error, size_t size) {
  bool noAnswer = unanswered(e);
  refuse(s, e, error, size);
  return noAnswer ? kKeytickGnomeUnanswered : kKeytickGnomeRefused;
}

// Whether the remote-desktop name's owner is plainly another compositor's; false where its
// process id cannot be had, and then too the way is taken. *stopped when doneFd came first.
bool ownedElsewhere(sd_bus* bus, int doneFd, int64_t compositor, bool (*another)(int64_t, int64_t),
                    bool* stopped) {
  if (compositor <= 0 || another == nullptr) return false;
  uint32_t pid = ownerProcess(bus, kName, doneFd, stopped);
  return pid != 0 && another(pid, compositor);
}

KeytickGnomeOpened openSession(int doneFd, int64_t compositor, bool (*another)(int64_t, int64_t),
                               KeytickGnomeSession** out, char* error, size_t errorSize) {
  auto* s = static_cast<KeytickGnomeSession*>(std::calloc(1, sizeof(KeytickGnomeSession)));
  if (s == nullptr) {
    copyText("out of memory", error, errorSize);
    return kKeytickGnomeRefused;
  }
  // Connecting does not wait: sd-bus makes the socket non-blocking and completes the
  // handshake as the connection is run below.
  if (sd_bus_open_user(&s->bus) < 0) {
    freeSession(s);
    return kKeytickGnomeNotOffered;
  }

  bool stopped = false;
  if (ownedElsewhere(s->bus, doneFd, compositor, another, &stopped) || stopped) {
    freeSession(s);
    return stopped ? kKeytickGnomeStopped : kKeytickGnomeNotOffered;
  }

  Reply created;
  {
    MessageRef call;
    if (sd_bus_message_new_method_call(s->bus, &call.p, kName, kPath, kName, "CreateSession") < 0 ||
        sd_bus_message_set_auto_start(call.p, 0) < 0 ||
        !callAsync(s->bus, call.p, &created, kForever)) {
      freeSession(s);
      return kKeytickGnomeNotOffered;
    }
  }
  switch (waitFor(s->bus, created, doneFd, kForever)) {
    case Waited::Answered:
      break;
    case Waited::Stopped:
      freeSession(s);
      return kKeytickGnomeStopped;
    case Waited::Broken:
    case Waited::TimedOut:
      freeSession(s);
      return kKeytickGnomeNotOffered;
  }
  if (sd_bus_message_is_method_error(created.message.p, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(created.message.p);
    if (sd_bus_error_has_names(e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      freeSession(s);
      return kKeytickGnomeNotOffered;
    }
    return fail(s, e, error, errorSize);
  }
  const char* path = nullptr;
  const char* owner = sd_bus_message_get_sender(created.message.p);
  if (sd_bus_message_read(created.message.p, "o", &path) < 0 || owner == nullptr) {
    return refuse(s, "CreateSession answered without a session", error, errorSize);
  }
  s->owner = strdup(owner);
  s->path = strdup(path);
  if (s->owner == nullptr || s->path == nullptr) {
    return refuse(s, "out of memory", error, errorSize);
  }

  // From here on everything goes to the connection that holds the session, and its end or the
  // session's end is noticed: the bus installs both matches before it passes Start on.
  char rule[512];
  std::snprintf(rule, sizeof rule,
                "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='%s'",
                s->owner);
  Reply started;
  int added = sd_bus_add_match_async(s->bus, &s->gone, rule, onGone, nullptr, s);
  if (added >= 0) {
    added = sd_bus_match_signal_async(s->bus, &s->closed, s->owner, s->path, kSessionInterface,
                                      "Closed", onGone, nullptr, s);
  }
  {
    MessageRef call;
    if (added < 0 ||
        sd_bus_message_new_method_call(s->bus, &call.p, s->owner, s->path, kSessionInterface,
                                       "Start") < 0 ||
        !callAsync(s->bus, call.p, &started, kForever) ||
        sd_bus_message_get_cookie(call.p, &s->cookie) < 0) {
      return refuse(s, "cannot send Start", error, errorSize);
    }
  }
  switch (waitFor(s->bus, started, doneFd, kForever)) {
    case Waited::Answered:
      break;
    case Waited::Stopped:
      freeSession(s);
      return kKeytickGnomeStopped;
    case Waited::Broken:
    case Waited::TimedOut: {
      sd_bus_error closed{SD_BUS_ERROR_NO_REPLY, "the session bus closed the connection", 0};
      return fail(s, &closed, error, errorSize);
    }
  }
  if (sd_bus_message_is_method_error(started.message.p, nullptr))
    return fail(s, sd_bus_message_get_error(started.message.p), error, errorSize);
  *out = s;
  return kKeytickGnomeStarted;
}

void post(KeytickGnomeSession* s, unsigned evdev, bool pressed) {
  if (s->bus == nullptr || s->lost || s->stalled || evdev >= kCodes) return;
  sd_bus_message* m = s->keys[evdev][pressed ? 1 : 0];
  // Written at once when the socket takes it, else queued in sd-bus for flush.
  if (m != nullptr && sd_bus_send(s->bus, m, nullptr) < 0) s->lost = true;
}

void prepare(KeytickGnomeSession* s, unsigned evdev) {
  if (s->bus == nullptr || s->lost || s->stalled || evdev >= kCodes) return;
  for (int pressed : {0, 1}) {
    sd_bus_message*& m = s->keys[evdev][pressed];
    if (m != nullptr) continue;
    // Sealed now, a message needs no memory at its first send either.
    if (sd_bus_message_new_method_call(s->bus, &m, s->owner, s->path, kSessionInterface,
                                       "NotifyKeyboardKeycode") < 0 ||
        sd_bus_message_append(m, "ub", evdev, pressed) < 0 ||
        sd_bus_message_set_expect_reply(m, 0) < 0 || sd_bus_message_seal(m, s->cookie, 0) < 0) {
      m = sd_bus_message_unref(m);
      s->lost = true;
      return;
    }
  }
}

KeytickGnomeSent flush(KeytickGnomeSession* s, int doneFd) {
  if (s->bus == nullptr || s->stalled) return kKeytickGnomeDropped;
  while (!s->lost) {
    int events = sd_bus_get_events(s->bus);
    if (events < 0) break;
    if ((events & POLLOUT) == 0) return kKeytickGnomeAll;
    pollfd fds[2] = {{sd_bus_get_fd(s->bus), POLLOUT, 0}, {doneFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      s->stalled = true;
      return kKeytickGnomeDropped;
    }
    // Writes what the socket takes now (and may take one message in).
    if (sd_bus_process(s->bus, nullptr) < 0) break;
  }
  return kKeytickGnomeLost;
}

int fd(KeytickGnomeSession* s) { return s->bus != nullptr ? sd_bus_get_fd(s->bus) : -1; }

KeytickGnomeSent check(KeytickGnomeSession* s) {
  if (s->bus == nullptr || s->stalled) return kKeytickGnomeDropped;
  int r = 0;
  while (!s->lost && (r = sd_bus_process(s->bus, nullptr)) > 0) {
  }
  return s->lost || r < 0 ? kKeytickGnomeLost : kKeytickGnomeAll;
}

void close(KeytickGnomeSession* s) {
  if (s->bus != nullptr && !s->lost && !s->stalled) {
    // Stop releases what the session still holds; its answer comes after every key event
    // sent before it has been taken.
    MessageRef call;
    Reply stopped;
    if (sd_bus_message_new_method_call(s->bus, &call.p, s->owner, s->path, kSessionInterface,
                                       "Stop") >= 0 &&
        callAsync(s->bus, call.p, &stopped, kFarewellUsec)) {
      waitFor(s->bus, stopped, -1, nowUsec() + kFarewellUsec);
    }
  }
  freeSession(s);
}

constexpr KeytickGnomeModule kModule = {
    kKeytickGnomeVersion, openSession, post, prepare, flush, fd, check, close};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KeytickGnomeModule* keytick_gnome_module() {
  return &kModule;
}
