// The GNOME layer's reference: keytick's key events through sd-bus on the session bus, each a
// NotifyKeyboardKeycode call of a remote-desktop session of GNOME's compositor, sent as keytick
// sends them: to the connection that holds the session, expecting no reply. The session is made
// and started as keytick's is.
#include <systemd/sd-bus.h>

#include <stdexcept>
#include <string>

#include "key_reference.hpp"

namespace {

constexpr const char* kName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

class Gnome {
 public:
  Gnome() {
    if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("cannot connect to the session bus");
    sd_bus_error error{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C literal
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    if (sd_bus_call_method(bus_, kName, kPath, kName, "CreateSession", &error, &reply, "") < 0 ||
        sd_bus_message_read(reply, "o", &path) < 0) {
      fail("CreateSession", &error, reply);
    }
    const char* owner = sd_bus_message_get_sender(reply);
    if (owner == nullptr) fail("CreateSession", &error, reply);
    path_ = path;
    owner_ = owner;
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (sd_bus_call_method(bus_, owner_.c_str(), path_.c_str(), kSession, "Start", &error, &reply,
                           "") < 0)
      fail("Start", &error, reply);
    sd_bus_message_unref(reply);
  }
  Gnome(const Gnome&) = delete;
  Gnome& operator=(const Gnome&) = delete;
  ~Gnome() {
    sd_bus_call_method(bus_, owner_.c_str(), path_.c_str(), kSession, "Stop", nullptr, nullptr, "");
    sd_bus_flush_close_unref(bus_);
  }

  // A call of its own for each event, flagged as expecting no reply; sd-bus writes it at once
  // when the socket takes it.
  void post(unsigned evdev, bool down, uint32_t) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), path_.c_str(), kSession,
                                       "NotifyKeyboardKeycode") >= 0 &&
        sd_bus_message_append(m, "ub", evdev, down ? 1 : 0) >= 0 &&
        sd_bus_message_set_expect_reply(m, 0) >= 0)
      sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
  }

  // Writes what the socket did not take at once; nothing when it took all.
  void flush() { sd_bus_flush(bus_); }

 private:
  [[noreturn]] void fail(const char* call, sd_bus_error* error, sd_bus_message* reply) {
    std::string why =
        std::string(call) + ": " + (error->message != nullptr ? error->message : "no answer");
    sd_bus_error_free(error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus_);
    throw std::runtime_error(why);
  }

  sd_bus* bus_ = nullptr;
  std::string owner_, path_;
};

}  // namespace

int main(int argc, char** argv) { return keytick::bench::runKeyReference<Gnome>(argc, argv); }
