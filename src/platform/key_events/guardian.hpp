#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_events/key_events.hpp"

// The guardian: a second keytick process, named kGuardianName, that releases the keys of a keytick
// that ended without lifting them (kill -9, a crash, a server that did not confirm the last
// key-ups), for the layers whose server keeps a vanished client's keys down.
namespace keytick::platform {

// The guardian's process name: not one that `pkill keytick` matches, so that the command a user
// types to end keytick leaves the guardian to release the keys.
inline constexpr const char* kGuardianName = "ktick-guardian";

// The layers whose server keeps the keys of a client that is gone. Mir is the virtual keyboard
// on Mir, which lifts a key only when another keyboard presses and releases it again.
enum class GuardedLayer : uint8_t { None, X11, Kde, Quartz, Mir };

// What the server may hold, by key code (the codes of KeyEvents::post), in memory shared with the
// guardian. A layer marks a code before its key-down leaves and clears it only once the server
// has confirmed the key-up, so that the record is never short of what the server holds. Plain
// stores, one thread at a time (the keyboard device serialises its calls to the layer).
class HeldRecord {
 public:
  // Codes at or past this are never recorded; the key vocabulary's are all below 128.
  static constexpr int64_t kCodes = 256;

  // Before an event for code leaves: after a key-down the code is held, after a key-up it is
  // released but not yet confirmed; either way the guardian would release it.
  void posting(int64_t code, bool down) {
    if (code >= 0 && code < kCodes)
      state_[code].store(down ? kDown : kUp, std::memory_order_relaxed);
  }
  // The server has taken every event posted so far: the codes whose last event was a key-up
  // are clear.
  void confirmed() {
    for (auto& s : state_) {
      if (s.load(std::memory_order_relaxed) == kUp) s.store(kClear, std::memory_order_relaxed);
    }
  }
  // The server has taken the events for code posted so far (a layer whose post hands each
  // event over before it returns).
  void confirmed(int64_t code) {
    if (code >= 0 && code < kCodes && state_[code].load(std::memory_order_relaxed) == kUp)
      state_[code].store(kClear, std::memory_order_relaxed);
  }
  // The codes recorded (held, or released without confirmation), in ascending order.
  std::vector<int64_t> recorded() const;
  // Whether code's last event was a key-down.
  bool held(int64_t code) const {
    return code >= 0 && code < kCodes && state_[code].load(std::memory_order_relaxed) == kDown;
  }

  GuardedLayer layer() const { return layer_.load(std::memory_order_relaxed); }
  void setLayer(GuardedLayer layer) { layer_.store(layer, std::memory_order_relaxed); }
  // Which server holds the keys (its process id for a local one), 0 when unknown: the guardian
  // releases nothing on another server that took its place.
  int64_t server() const { return server_.load(std::memory_order_relaxed); }
  void setServer(int64_t server) { server_.store(server, std::memory_order_relaxed); }
  // What keytick authenticated with (an X authorisation: its protocol name and data), so that
  // the guardian reaches the server with it whatever became of the file it came from. Set once,
  // before the first key event; false (nothing kept) when it does not fit.
  // Inline, as the X11 module, which holds none of the guardian's code, writes it.
  bool setAuthorization(std::string_view name, std::string_view data) {
    if (name.size() > sizeof authName_ || data.size() > sizeof authData_) return false;
    std::memcpy(authName_, name.data(), name.size());
    std::memcpy(authData_, data.data(), data.size());
    authNameLength_ = static_cast<uint16_t>(name.size());
    authDataLength_ = static_cast<uint16_t>(data.size());
    return true;
  }
  std::string authorizationName() const { return {authName_, authNameLength_}; }
  std::string authorizationData() const { return {authData_, authDataLength_}; }

 private:
  // The guardian reads the record only after keytick has ended, which orders every store
  // before it; the stores need only be single and whole, and made before the send that follows
  // (an opaque call, which the compiler cannot move them past).
  static constexpr uint8_t kClear = 0, kDown = 1, kUp = 2;
  std::atomic<GuardedLayer> layer_{GuardedLayer::None};
  std::atomic<int64_t> server_{0};
  std::atomic<uint8_t> state_[kCodes] = {};
  // Written before any key event, read by the guardian once keytick has ended.
  uint16_t authNameLength_ = 0, authDataLength_ = 0;
  char authName_[64] = {};
  char authData_[512] = {};
};
static_assert(std::atomic<uint8_t>::is_always_lock_free &&
                  std::atomic<GuardedLayer>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free,
              "the record is shared between processes, so its atomics must not need a lock");

// Starts the guardian, when key events may go through a layer whose server keeps a dead
// client's keys: it must run before any thread starts, since only async-signal-safe calls may
// follow a fork in a process with threads. Fatal "fork: ...", "pipe: ...", "mmap: ..." when it
// cannot start.
void startGuardian();

// The record of the guardian started in this process, now watched for layer; nullptr when no
// guardian runs (the layer then records nothing).
HeldRecord* adoptGuardian(GuardedLayer layer);

// Ends a guardian that no layer adopted, once the layer is chosen: the one chosen needs none.
// Waits for it to exit, which it does at once with nothing recorded.
void dismissGuardian();

// The guardian's work, in its own process once keytick has ended: opens the record's layer
// again from the same environment and posts the key-ups of what the record holds, until the
// server has confirmed them (the layer's close clears the record). On Mir a key held is tapped
// (a key-down, then its key-up); a key whose key-up went unconfirmed gets the key-up alone,
// since a tap of a key that is up would type it. open is the build's
// reopenKeyEvents: it may throw Fatal (an attempt that failed) or return nullptr (the server is
// gone, and with it the keys). After a failed attempt, again waits before the next and says
// whether there is to be one. Returns whether the record ended empty.
bool releaseRecorded(HeldRecord& record,
                     const std::function<std::unique_ptr<KeyEvents>(const HeldRecord&)>& open,
                     const std::function<bool()>& again);

// Whether the layer openKeyEvents would pick from the environment may be one whose server keeps
// a dead client's keys down (X11, KDE's fake input, Mir's virtual keyboard, Quartz). Defined by
// the build's layers.
bool layerMayKeepKeys();

// Connects the record's layer again from the environment, for the guardian, to the server the
// record names; nullptr when that server is gone (nobody listens there, or another server
// does), when this build has no such layer, or when ctx ended. Fatal when it cannot connect
// otherwise. Defined by the build's layers.
std::unique_ptr<KeyEvents> reopenKeyEvents(const HeldRecord& record, const Scope& ctx);

}  // namespace keytick::platform
