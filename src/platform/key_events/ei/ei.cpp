// The EI layer: key events through libei on a socket the compositor hands out on the session bus
// (ei_bus.hpp). libei has no thread of its own and is driven from its one descriptor: a watcher
// thread takes what the compositor sends (a device paused, resumed, removed or added) as it
// comes, the tick's thread sends the keys, and a lock keeps them apart.
#include <fcntl.h>
#include <libei.h>
#include <poll.h>

#include <bitset>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/ei/ei_bus.hpp"
#include "platform/key_events/evdev_codes.hpp"
#include "platform/key_events/layer_module_entry.hpp"
#include "platform/key_events/layers.hpp"
#include "platform/socket.hpp"

namespace keytick::platform {
namespace {

// evdev codes of the key vocabulary are all below this.
constexpr unsigned kCodes = 256;
// How long the end waits for a compositor slow to read to take the last events.
constexpr auto kFarewell = std::chrono::seconds(1);
// Room on the socket is asked for at every this many ticks, not at each: what libei keeps for a
// compositor that stopped reading is bounded by that many ticks' events, and the other ticks
// make no system call for it.
constexpr unsigned kTicksPerRoomCheck = 64;

struct EiUnref {
  void operator()(ei* context) const { ei_unref(context); }
};

class EiKeyEvents final : public KeyEvents {
 public:
  EiKeyEvents(const Scope& ctx, EiOffer offer)
      : ctx_(ctx), offer_(std::move(offer)), ei_(ei_new_sender(nullptr)), wake_(makePipe()) {
    if (!ei_) fatal("out of memory");
    // keytick reports a failure in one line of its own.
    ei_log_set_handler(ei_.get(), [](ei*, ei_log_priority, const char*, ei_log_context*) {});
    ei_configure_name(ei_.get(), "keytick");
    socket_ = offer_.socket.get();
    // libei reads and writes without waiting only on a socket that does not block.
    int flags = ::fcntl(socket_, F_GETFL);
    if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0)
      fatal("fcntl: " + errnoText(errno));
    // The socket is libei's from here on, even when this fails.
    int r = ei_setup_backend_fd(ei_.get(), offer_.socket.release());
    if (r < 0) fatal("cannot speak EI with " + offer_.compositor + ": " + errnoText(-r));
  }

  EiKeyEvents(const EiKeyEvents&) = delete;
  EiKeyEvents& operator=(const EiKeyEvents&) = delete;

  ~EiKeyEvents() override {
    unwatch();
    if (lost_.empty() && !dropped_) {
      // Whatever libei keeps for a compositor slow to read is sent first, within a second.
      auto deadline = Scope::Clock::now() + kFarewell;
      while (!writable() && waitReadyUntil(socket_, POLLOUT, deadline)) take();
    }
    for (ei_device* d : devices_) ei_device_unref(d);
    if (seat_ != nullptr) ei_seat_unref(seat_);
    ei_.reset();
    disconnectEi(offer_);
  }

  // Waits for the seat and a resumed keyboard, then starts the watcher. False when ctx ends
  // first; fatal when the compositor ends the connection first.
  bool start() {
    for (;;) {
      take();
      if (!lost_.empty()) fatal(lost_);
      if (current_ != nullptr) break;
      pollfd fds[2] = {{ei_get_fd(ei_.get()), POLLIN, 0}, {ctx_.doneFd(), POLLIN, 0}};
      if (retryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0)
        fatal("poll: " + errnoText(errno));
      if (fds[1].revents != 0) return false;
    }
    watcher_ = startThread([this] { watch(); });
    return true;
  }

  void post(int64_t code, bool down) override {
    unsigned evdev = evdevCode(code);
    if (evdev == 0 || evdev >= kCodes) return;
    std::lock_guard lock(mutex_);
    // A key-up of a key that is not down would tell the compositor nothing.
    if (!down && !down_[evdev]) return;
    down_[evdev] = down;
    if (current_ == nullptr || !lost_.empty() || dropped_) return;
    ei_device_keyboard_key(current_, evdev, down);
    framed_ = false;
  }

  void flush() override {
    {
      std::lock_guard lock(mutex_);
      if (!lost_.empty()) fatal(lost_);
      if (dropped_) return;
      // One frame for all of the tick's events.
      if (!framed_ && current_ != nullptr) ei_device_frame(current_, ei_now(ei_.get()));
      framed_ = true;
    }
    if (++ticksSinceRoomCheck_ < kTicksPerRoomCheck) return;
    ticksSinceRoomCheck_ = 0;
    if (writable()) return;
    // The compositor does not read, and libei keeps what the socket did not take: room is
    // waited for, or the stop; the connection is dropped when the stop comes first.
    bool room = waitReady(ctx_, socket_, POLLOUT);
    std::lock_guard lock(mutex_);
    if (!room) {
      dropped_ = true;
      return;
    }
    take();
    if (!lost_.empty()) fatal(lost_);
  }

 private:
  // Whether the socket takes more now; false too once it is hung up.
  bool writable() const {
    pollfd p{socket_, POLLOUT, 0};
    return retryOnInterrupt([&] { return ::poll(&p, 1, 0); }) == 1 && p.revents == POLLOUT;
  }

  // Reads what came and acts on each event. With mutex_ held once the watcher runs.
  void take() {
    ei_dispatch(ei_.get());
    while (ei_event* event = ei_get_event(ei_.get())) {
      handle(event);
      ei_event_unref(event);
    }
  }

  void handle(ei_event* event) {
    switch (ei_event_get_type(event)) {
      case EI_EVENT_DISCONNECT:
        lost_ = offer_.lost;
        current_ = nullptr;
        return;
      case EI_EVENT_SEAT_ADDED: {
        ei_seat* seat = ei_event_get_seat(event);
        if (seat_ == nullptr && ei_seat_has_capability(seat, EI_DEVICE_CAP_KEYBOARD)) {
          seat_ = ei_seat_ref(seat);
          ei_seat_bind_capabilities(seat, EI_DEVICE_CAP_KEYBOARD, nullptr);
        }
        return;
      }
      case EI_EVENT_SEAT_REMOVED:
        if (ei_event_get_seat(event) == seat_) {
          lost_ = offer_.compositor + " took keytick's emulated-input seat away";
          current_ = nullptr;
        }
        return;
      case EI_EVENT_DEVICE_ADDED: {
        ei_device* device = ei_event_get_device(event);
        if (ei_device_get_seat(device) == seat_ &&
            ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD))
          devices_.push_back(ei_device_ref(device));
        return;
      }
      case EI_EVENT_DEVICE_RESUMED:
        if (current_ == nullptr && known(ei_event_get_device(event)))
          use(ei_event_get_device(event));
        return;
      // A paused device drops its keys, and a removed one (mutter makes a new one for a new
      // keymap) is gone: the held keys go down again on the device resumed next.
      case EI_EVENT_DEVICE_PAUSED:
        if (ei_event_get_device(event) == current_) current_ = nullptr;
        return;
      case EI_EVENT_DEVICE_REMOVED: {
        ei_device* device = ei_event_get_device(event);
        if (device == current_) current_ = nullptr;
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
          if (*it != device) continue;
          ei_device_unref(device);
          devices_.erase(it);
          break;
        }
        return;
      }
      default:
        return;
    }
  }

  bool known(ei_device* device) const {
    for (ei_device* d : devices_) {
      if (d == device) return true;
    }
    return false;
  }

  // Emulates on device from now on, for the rest of the run or until it is paused or removed,
  // with the keys held now pressed on it.
  void use(ei_device* device) {
    current_ = device;
    ei_device_start_emulating(device, ++sequence_);
    bool pressed = false;
    for (unsigned code = 0; code < kCodes; ++code) {
      if (!down_[code] || dropped_) continue;
      ei_device_keyboard_key(device, code, true);
      pressed = true;
    }
    if (pressed) ei_device_frame(device, ei_now(ei_.get()));
    framed_ = true;
  }

  // Takes what the compositor sends as it comes, until unwatch or the connection's end (which
  // the next flush reports).
  void watch() {
    pollfd fds[2] = {{ei_get_fd(ei_.get()), POLLIN, 0}, {wake_.readEnd.get(), POLLIN, 0}};
    for (;;) {
      if (retryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0) return;
      if (fds[1].revents != 0) return;
      std::lock_guard lock(mutex_);
      take();
      if (!lost_.empty()) return;
    }
  }

  void unwatch() {
    if (!watcher_.joinable()) return;
    writeAll(wake_.writeEnd.get(), "x");
    watcher_.join();
  }

  Scope ctx_;
  EiOffer offer_;  // the bus connection stays open as long as EI's
  std::unique_ptr<ei, EiUnref> ei_;
  int socket_ = -1;   // libei's, watched for room
  std::mutex mutex_;  // libei and what follows, between the tick's thread and the watcher
  ei_seat* seat_ = nullptr;
  std::vector<ei_device*> devices_;  // the seat's keyboards, one reference each
  ei_device* current_ = nullptr;     // the one emulating, resumed; null while there is none
  uint32_t sequence_ = 0;
  std::bitset<kCodes> down_;          // what keytick holds
  bool framed_ = true;                // every event sent is in a frame
  unsigned ticksSinceRoomCheck_ = 0;  // flushes since the socket was last asked for room
  bool dropped_ = false;  // the stop came while the compositor did not read: nothing more
  std::string lost_;      // the report, once the compositor ended the connection or seat
  Pipe wake_;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<KeyEvents> openEiKeyEvents(const Scope& ctx, NotOffered* notOffered) {
  auto offer = findEi(ctx, hostCompositor());
  if (!offer) {
    if (!ctx.done()) notOffered->report = "no compositor hands out EI on the session bus";
    return nullptr;
  }
  auto kb = std::make_unique<EiKeyEvents>(ctx, std::move(*offer));
  if (!kb->start()) return nullptr;
  return kb;
}

}  // namespace keytick::platform
