// The GNOME tests' own client of the session bus, run by the test program on a bus of its own
// as the compositor's user; it says "bus ADDRESS" first, then, by its argument:
//   hold           says "up" once mutter owns org.gnome.Mutter.RemoteDesktop, "down" when it
//                  no longer does; on a line "tap"
//                  opens a remote-desktop session of its own, taps Control and says "tapped"
//                  (the headless seat has a keyboard from then on, so no later key is lost;
//                  this first tap may be, or come late, and is never taken for a later one's);
//                  on each further "tap" taps Shift and says "tapped" once mutter has
//                  taken it, which marks the end of what came before.
//   refuse-create  owns the name and answers CreateSession with an error.
//   refuse-start   owns the name, creates a session and answers its Start with an error.
//   silent         owns the name, says "asked" when CreateSession comes and never answers.
//   vanish         owns the name, says "asked" when CreateSession comes and leaves the bus
//                  without answering (the bus then answers for it that no reply came).
// The owners say "owned" once the name is theirs. It runs until its standard input ends.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kSessionPath = "/org/gnome/Mutter/RemoteDesktop/Session/test";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr unsigned kLeftShift = 42;
constexpr unsigned kLeftControl = 29;

// The messages of the refusals, as keytick must show them.
constexpr const char* kCreateRefused = "Remote desktop is off\nby policy";
constexpr const char* kStartRefused = "Already started";

[[noreturn]] void die(const char* what, int r) {
  std::fprintf(stderr, "gnome_peer: %s: %s\n", what, std::strerror(-r));
  std::exit(1);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

sd_bus* bus = nullptr;
std::string session;

void call(const char* destination, const char* path, const char* interface, const char* member,
          const char* types = "", unsigned code = 0, int pressed = 0) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = types[0] == '\0'
              ? sd_bus_call_method(bus, destination, path, interface, member, &error, &reply, "")
              : sd_bus_call_method(bus, destination, path, interface, member, &error, &reply, types,
                                   code, pressed);
  if (r < 0) {
    std::fprintf(stderr, "gnome_peer: %s: %s\n", member, error.message);
    std::exit(1);
  }
  if (std::strcmp(member, "CreateSession") == 0) {
    const char* object = nullptr;
    if (sd_bus_message_read(reply, "o", &object) < 0) die("CreateSession's answer", -EINVAL);
    session = object;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

void tap() {
  unsigned key = kLeftShift;
  if (session.empty()) {
    call(kName, kPath, kName, "CreateSession");
    call(kName, session.c_str(), kSession, "Start");
    key = kLeftControl;
  }
  call(kName, session.c_str(), kSession, "NotifyKeyboardKeycode", "ub", key, 1);
  call(kName, session.c_str(), kSession, "NotifyKeyboardKeycode", "ub", key, 0);
  say("tapped");
}

std::string mode;

bool leaving = false;

int createSession(sd_bus_message* m, void*, sd_bus_error* error) {
  if (mode == "silent" || mode == "vanish") {
    say("asked");
    leaving = mode == "vanish";
    return 1;  // never answered
  }
  if (mode == "refuse-create")
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, kCreateRefused);
  return sd_bus_reply_method_return(m, "o", kSessionPath);
}

int start(sd_bus_message*, void*, sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, kStartRefused);
}

const sd_bus_vtable kRemoteDesktop[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "", "o", createSession, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kRemoteDesktopSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Start", "", "", start, 0),
    SD_BUS_VTABLE_END,
};

bool hasOwner() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kName);
  if (r < 0) die("NameHasOwner", r);
  int owned = 0;
  sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  return owned != 0;
}

bool up = false;

int onOwnerChanged(sd_bus_message*, void*, sd_bus_error*) {
  bool owned = hasOwner();
  if (owned != up) say(owned ? "up" : "down");
  up = owned;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "";
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  say(std::string("bus ") + (address ? address : ""));
  int r = sd_bus_open_user(&bus);
  if (r < 0) die("sd_bus_open_user", r);

  if (mode == "hold") {
    std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',") +
                       "member='NameOwnerChanged',arg0='" + kName + "'";
    if ((r = sd_bus_add_match(bus, nullptr, rule.c_str(), onOwnerChanged, nullptr)) < 0)
      die("AddMatch", r);
    onOwnerChanged(nullptr, nullptr, nullptr);
  } else if (mode == "refuse-create" || mode == "refuse-start" || mode == "silent" ||
             mode == "vanish") {
    if ((r = sd_bus_add_object_vtable(bus, nullptr, kPath, kName, kRemoteDesktop, nullptr)) < 0 ||
        (r = sd_bus_add_object_vtable(bus, nullptr, kSessionPath, kSession, kRemoteDesktopSession,
                                      nullptr)) < 0)
      die("vtable", r);
    if ((r = sd_bus_request_name(bus, kName, 0)) < 0) die("RequestName", r);
    say("owned");
  } else {
    std::fprintf(stderr, "usage: gnome_peer hold|refuse-create|refuse-start|silent|vanish\n");
    return 64;
  }

  std::string input;
  for (;;) {
    while (bus != nullptr && (r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (bus != nullptr && r < 0) die("the bus", r);
    if (leaving && bus != nullptr) bus = sd_bus_flush_close_unref(bus);
    // Without a connection, only standard input is waited on.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                     {bus != nullptr ? sd_bus_get_fd(bus) : -1,
                      static_cast<short>(bus != nullptr ? sd_bus_get_events(bus) : 0), 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents == 0) continue;
    char chunk[256];
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) break;
    input.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
      if (std::string_view(input).substr(0, end) == "tap") tap();
    }
  }
  if (bus != nullptr) sd_bus_flush_close_unref(bus);
  return 0;
}
