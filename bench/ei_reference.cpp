// The EI layer's reference: keytick's key events through libei on the socket a compositor hands
// out on the session bus, found as keytick finds it (sd-bus): KWin's connectToEIS, else a
// remote-desktop session of mutter's with ConnectToEIS, started. It waits, as keytick does, for
// the seat and a resumed keyboard, starts emulating once, and then at each tick sends the key
// events as keytick does: a key-up only for a key that is down, then one frame for the tick's
// events, none for a tick without any. It reads nothing more from the compositor.
#include <fcntl.h>
#include <libei.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <bitset>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "key_reference.hpp"

namespace {

constexpr const char* kKwinName = "org.kde.KWin";
constexpr const char* kKwinPath = "/org/kde/KWin/EIS/RemoteDesktop";
constexpr const char* kKwinInterface = "org.kde.KWin.EIS.RemoteDesktop";
constexpr int32_t kKwinKeyboard = 1;
constexpr const char* kMutterName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr uint32_t kMutterKeyboard = 1;

class Ei {
 public:
  Ei() {
    if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("cannot connect to the session bus");
    int socket = kwinSocket();
    if (socket < 0) socket = mutterSocket();
    ei_ = ei_new_sender(nullptr);
    if (ei_ == nullptr) throw std::runtime_error("out of memory");
    ei_configure_name(ei_, "keytick reference");
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ei_setup_backend_fd(ei_, socket) < 0)
      throw std::runtime_error("cannot speak EI on the socket handed out");
    while (device_ == nullptr) {
      pollfd p{ei_get_fd(ei_), POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      if (keytick::bench::key_reference::stopping) throw std::runtime_error("stopped");
      ei_dispatch(ei_);
      while (ei_event* event = ei_get_event(ei_)) {
        handle(event);
        ei_event_unref(event);
      }
    }
    ei_device_start_emulating(device_, 1);
  }
  Ei(const Ei&) = delete;
  Ei& operator=(const Ei&) = delete;
  ~Ei() {
    if (device_ != nullptr) ei_device_unref(device_);
    if (seat_ != nullptr) ei_seat_unref(seat_);
    ei_unref(ei_);
    sd_bus_flush_close_unref(bus_);
  }

  void post(unsigned evdev, bool down, uint32_t) {
    if (!down && !down_[evdev]) return;
    down_[evdev] = down;
    ei_device_keyboard_key(device_, evdev, down);
    framed_ = false;
  }

  void flush() {
    if (framed_) return;
    ei_device_frame(device_, ei_now(ei_));
    framed_ = true;
  }

 private:
  void handle(ei_event* event) {
    switch (ei_event_get_type(event)) {
      case EI_EVENT_DISCONNECT:
        throw std::runtime_error("the compositor ended the EI connection");
      case EI_EVENT_SEAT_ADDED:
        if (seat_ == nullptr) {
          seat_ = ei_seat_ref(ei_event_get_seat(event));
          ei_seat_bind_capabilities(seat_, EI_DEVICE_CAP_KEYBOARD, nullptr);
        }
        return;
      case EI_EVENT_DEVICE_RESUMED: {
        ei_device* device = ei_event_get_device(event);
        if (device_ == nullptr && ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD))
          device_ = ei_device_ref(device);
        return;
      }
      default:
        return;
    }
  }

  // A call that starts nobody, as keytick's: a compositor that is not running offers nothing.
  sd_bus_message* newCall(const char* destination, const char* path, const char* interface,
                          const char* member) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, destination, path, interface, member) < 0 ||
        sd_bus_message_set_auto_start(m, 0) < 0)
      throw std::runtime_error("out of memory");
    return m;
  }

  // The call's reply; null, with error set, when there is none.
  sd_bus_message* callAndUnref(sd_bus_message* call, sd_bus_error* error) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus_, call, 0, error, &reply);
    sd_bus_message_unref(call);
    return r < 0 ? nullptr : reply;
  }

  // KWin's EI socket, or -1 when the bus has no KWin that hands one out.
  int kwinSocket() {
    sd_bus_message* call = newCall(kKwinName, kKwinPath, kKwinInterface, "connectToEIS");
    if (sd_bus_message_append(call, "i", kKwinKeyboard) < 0)
      throw std::runtime_error("out of memory");
    sd_bus_error error{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C literal
    sd_bus_message* reply = callAndUnref(call, &error);
    int fd = reply != nullptr ? socketOf(reply, "hi") : -1;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return fd;
  }

  // The EI socket of a remote-desktop session of mutter's, started; the session lasts as long as
  // the bus connection.
  int mutterSocket() {
    sd_bus_error error{nullptr, nullptr, 0};
    const char* path = nullptr;
    const char* owner = nullptr;
    sd_bus_message* reply =
        callAndUnref(newCall(kMutterName, kMutterPath, kMutterName, "CreateSession"), &error);
    if (reply == nullptr || sd_bus_message_read(reply, "o", &path) < 0 ||
        (owner = sd_bus_message_get_sender(reply)) == nullptr)
      fail("CreateSession", &error, reply);
    // Everything else goes to the connection that holds the session.
    std::string session = path, holder = owner;
    sd_bus_message_unref(reply);
    sd_bus_message* call = newCall(holder.c_str(), session.c_str(), kMutterSession, "ConnectToEIS");
    if (sd_bus_message_append(call, "a{sv}", 1, "device-types", "u", kMutterKeyboard) < 0)
      throw std::runtime_error("out of memory");
    reply = callAndUnref(call, &error);
    int fd = reply != nullptr ? socketOf(reply, "h") : -1;
    if (fd < 0) fail("ConnectToEIS", &error, reply);
    sd_bus_message_unref(reply);
    reply = callAndUnref(newCall(holder.c_str(), session.c_str(), kMutterSession, "Start"), &error);
    if (reply == nullptr) fail("Start", &error, nullptr);
    sd_bus_message_unref(reply);
    return fd;
  }

  // The reply's descriptor, duplicated: the message keeps its own.
  static int socketOf(sd_bus_message* reply, const char* types) {
    int fd = -1;
    int32_t cookie = 0;
    int r = types[1] == 'i' ? sd_bus_message_read(reply, types, &fd, &cookie)
                            : sd_bus_message_read(reply, types, &fd);
    return r < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }

  [[noreturn]] static void fail(const char* call, sd_bus_error* error, sd_bus_message* reply) {
    std::string why = std::string(call) + ": " +
                      (error->message != nullptr ? error->message : "no EI on the session bus");
    sd_bus_error_free(error);
    sd_bus_message_unref(reply);
    throw std::runtime_error(why);
  }

  sd_bus* bus_ = nullptr;  // open as long as EI: mutter ends the session with it
  ei* ei_ = nullptr;
  ei_seat* seat_ = nullptr;
  ei_device* device_ = nullptr;
  std::bitset<KEY_MAX> down_;
  bool framed_ = true;
};

}  // namespace

int main(int argc, char** argv) { return keytick::bench::runKeyReference<Ei>(argc, argv); }
