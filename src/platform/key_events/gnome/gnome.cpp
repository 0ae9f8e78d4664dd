#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/compositor_process.hpp"
#include "platform/key_events/evdev_codes.hpp"
#include "platform/key_events/gnome/gnome_module.hpp"
#include "platform/key_events/layers.hpp"
#include "platform/key_events/module.hpp"

namespace keytick::platform {
namespace {

constexpr ModuleFile kModule = {"keytick-gnome.so", "GNOME", "keytick_gnome_module",
                                kKeytickGnomeVersion};

const KeytickGnomeModule& loadGnomeModule() {
  return *static_cast<const KeytickGnomeModule*>(loadModule(kModule));
}

const std::string kLost = "lost the connection to GNOME's remote desktop";

bool anotherCompositor(int64_t owner, int64_t compositor) {
  try {
    return plainlyAnotherCompositor(owner, compositor);
  } catch (...) {
    return false;  // where it cannot be said, the way is taken
  }
}

// The session's end is told by a signal on the bus, so a tick need not read: a thread waits for
// the connection to become readable, and the next flush takes what came.
class GnomeKeyEvents final : public KeyEvents {
 public:
  GnomeKeyEvents(Scope ctx, const KeytickGnomeModule& module, KeytickGnomeSession* session)
      : ctx_(std::move(ctx)), module_(module), session_(session), wake_(makePipe()) {
    // Every message a tick may send is made now, not at a key's first press.
    for (unsigned evdev : vocabularyEvdevCodes()) module_.prepare(session_, evdev);
    watch();
  }

  ~GnomeKeyEvents() override {
    unwatch();
    module_.close(session_);
  }

  void post(int64_t code, bool down) override {
    unsigned evdev = evdevCode(code);
    if (!dropped_ && evdev != 0) module_.post(session_, evdev, down);
  }

  void flush() override {
    if (dropped_) return;
    if (arrived_.load(std::memory_order_acquire)) {
      unwatch();
      if (module_.check(session_) != kKeytickGnomeAll) lose();
      watch();
    }
    switch (module_.flush(session_, ctx_.doneFd())) {
      case kKeytickGnomeAll:
        return;
      case kKeytickGnomeDropped:
        // The connection closes with the object: mutter then lets go of the keys.
        dropped_ = true;
        unwatch();
        return;
      case kKeytickGnomeLost:
        lose();
    }
  }

 private:
  [[noreturn]] void lose() {
    dropped_ = true;
    fatal(kLost);
  }

  // Waits in a thread of its own until the connection has something to read, or unwatch.
  void watch() {
    arrived_.store(false, std::memory_order_relaxed);
    int fd = module_.fd(session_);
    if (fd < 0) return;
    watcher_ = startThread([this, fd] {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.readEnd.get(), POLLIN, 0}};
      while (retryOnInterrupt([&] { return ::poll(fds, 2, -1); }) < 0) {
      }
      if (fds[1].revents == 0) arrived_.store(true, std::memory_order_release);
    });
  }

  void unwatch() {
    if (!watcher_.joinable()) return;
    if (!arrived_.load(std::memory_order_acquire)) writeAll(wake_.writeEnd.get(), "x");
    watcher_.join();
    // A wake-up byte the watcher did not wait for stays unread: drain it.
    char byte;
    pollfd p{wake_.readEnd.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && ::read(wake_.readEnd.get(), &byte, 1) == 1) {
    }
  }

  Scope ctx_;
  const KeytickGnomeModule& module_;
  KeytickGnomeSession* session_;
  bool dropped_ = false;
  Pipe wake_;
  std::thread watcher_;
  std::atomic<bool> arrived_{false};
};

}  // namespace

std::unique_ptr<KeyEvents> openGnomeKeyEvents(const Scope& ctx, int64_t compositor, bool* offered) {
  const KeytickGnomeModule& module = loadGnomeModule();
  KeytickGnomeSession* session = nullptr;
  char error[512] = "";
  switch (module.open(ctx.doneFd(), compositor, anotherCompositor, &session, error, sizeof error)) {
    case kKeytickGnomeStarted:
      *offered = true;
      return std::make_unique<GnomeKeyEvents>(ctx, module, session);
    case kKeytickGnomeNotOffered:
      *offered = false;
      return nullptr;
    case kKeytickGnomeStopped:
      *offered = true;
      return nullptr;
    case kKeytickGnomeUnanswered:
      fatal(std::string("GNOME did not answer keytick's request for a remote-desktop session: ") +
            error);
    case kKeytickGnomeRefused:
      break;
  }
  fatal(std::string("GNOME refused keytick a remote-desktop session: ") + error);
}

}  // namespace keytick::platform
