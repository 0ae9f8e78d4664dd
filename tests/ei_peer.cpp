// The EI tests' own compositor side, run as a child of the test program (which serves the
// Wayland socket) as the compositor's user: it owns org.kde.KWin on the session bus and hands
// out an EI socket as KWin's connectToEIS does, with one seat and one keyboard. It says "owned"
// once the name is its, then what happens: "asked" (connectToEIS came), "bound" (the client bound
// the seat), "emulating" (it starts on the keyboard), "key CODE 1" or "key CODE 0", "frame". By its
// argument:
//   ready    the keyboard is resumed as it is added
//   paused   the keyboard is added and never resumed
//   silent   connectToEIS is never answered
// and on lines of standard input: "replace" (the keyboard removed and a new one added, resumed),
// "drop-seat" (the seat removed). It runs until its standard input ends. (libeis pauses only a
// keyboard that is not emulating, so a pause of keytick's cannot be shown here.)
#include <libeis.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string mode;
eis* context = nullptr;
eis_seat* seat = nullptr;
eis_device* keyboard = nullptr;

[[noreturn]] void die(const char* what, int r) {
  std::fprintf(stderr, "ei_peer: %s: %s\n", what, std::strerror(r < 0 ? -r : r));
  std::exit(1);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void addKeyboard() {
  keyboard = eis_seat_new_device(seat);
  eis_device_configure_name(keyboard, "test keyboard");
  eis_device_configure_capability(keyboard, EIS_DEVICE_CAP_KEYBOARD);
  eis_device_add(keyboard);
  if (mode != "paused") eis_device_resume(keyboard);
}

int connectToEis(sd_bus_message* m, void*, sd_bus_error*) {
  say("asked");
  if (mode == "silent") return 1;  // never answered
  int fd = eis_backend_fd_add_client(context);
  if (fd < 0) die("eis_backend_fd_add_client", fd);
  int r = sd_bus_reply_method_return(m, "hi", fd, 1);
  close(fd);
  return r;
}

const sd_bus_vtable kRemoteDesktop[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("connectToEIS", "i", "hi", connectToEis, 0),
    SD_BUS_VTABLE_END,
};

void handle(eis_event* event) {
  switch (eis_event_get_type(event)) {
    case EIS_EVENT_CLIENT_CONNECT: {
      eis_client* client = eis_event_get_client(event);
      eis_client_connect(client);
      seat = eis_client_new_seat(client, "test seat");
      eis_seat_configure_capability(seat, EIS_DEVICE_CAP_KEYBOARD);
      eis_seat_add(seat);
      break;
    }
    case EIS_EVENT_SEAT_BIND:
      say("bound");
      if (keyboard == nullptr && eis_event_seat_has_capability(event, EIS_DEVICE_CAP_KEYBOARD))
        addKeyboard();
      break;
    case EIS_EVENT_DEVICE_START_EMULATING:
      say("emulating");
      break;
    case EIS_EVENT_KEYBOARD_KEY:
      say("key " + std::to_string(eis_event_keyboard_get_key(event)) + " " +
          (eis_event_keyboard_get_key_is_press(event) ? "1" : "0"));
      break;
    case EIS_EVENT_FRAME:
      say("frame");
      break;
    default:
      break;
  }
}

void command(std::string_view line) {
  if (keyboard == nullptr) return;
  if (line == "replace") {
    eis_device_remove(keyboard);
    eis_device_unref(keyboard);
    addKeyboard();
  } else if (line == "drop-seat") {
    eis_device_remove(keyboard);
    eis_seat_remove(seat);
  }
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "";
  if (mode != "ready" && mode != "paused" && mode != "silent") {
    std::fprintf(stderr, "usage: ei_peer ready|paused|silent\n");
    return 64;
  }
  context = eis_new(nullptr);
  int r = eis_setup_backend_fd(context);
  if (r < 0) die("eis_setup_backend_fd", r);
  sd_bus* bus = nullptr;
  if ((r = sd_bus_open_user(&bus)) < 0) die("sd_bus_open_user", r);
  if ((r = sd_bus_add_object_vtable(bus, nullptr, "/org/kde/KWin/EIS/RemoteDesktop",
                                    "org.kde.KWin.EIS.RemoteDesktop", kRemoteDesktop, nullptr)) < 0)
    die("vtable", r);
  if ((r = sd_bus_request_name(bus, "org.kde.KWin", 0)) < 0) die("RequestName", r);
  say("owned");

  std::string input;
  for (;;) {
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) die("the bus", r);
    eis_dispatch(context);
    while (eis_event* event = eis_get_event(context)) {
      handle(event);
      eis_event_unref(event);
    }
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                     {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {eis_get_fd(context), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents == 0) continue;
    char chunk[256];
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) break;
    input.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1))
      command(std::string_view(input).substr(0, end));
  }
  sd_bus_flush_close_unref(bus);
  eis_unref(context);
  return 0;
}
