#include "platform/key_events/layer_client.hpp"

#include <string>

#include "platform/fatal.hpp"
#include "platform/key_events/guardian.hpp"
#include "platform/key_events/layer_module.hpp"
#include "platform/key_events/layers.hpp"
#include "platform/key_events/module.hpp"
#include "platform/suspend.hpp"

namespace keytick::platform {
namespace {

constexpr ModuleFile kX11Module = {"keytick-x11.so", "X11", "keytick_x11_module",
                                   kKeytickLayerVersion};
constexpr ModuleFile kWaylandModule = {"keytick-wayland.so", "Wayland", "keytick_wayland_module",
                                       kKeytickLayerVersion};

const KeytickLayerModule& loadLayer(const ModuleFile& file) {
  return *static_cast<const KeytickLayerModule*>(loadModule(file));
}

// A session of a layer module. The scope it was opened with is kept, and with it the
// descriptor the module watches.
class ModuleKeyEvents final : public KeyEvents {
 public:
  ModuleKeyEvents(Scope ctx, const KeytickLayerModule& module, KeytickLayerSession* session)
      : ctx_(std::move(ctx)), module_(module), session_(session) {}
  ModuleKeyEvents(const ModuleKeyEvents&) = delete;
  ModuleKeyEvents& operator=(const ModuleKeyEvents&) = delete;
  ~ModuleKeyEvents() override { module_.close(session_); }

  void post(int64_t code, bool down) override { module_.post(session_, code, down); }
  void flush() override {
    if (!module_.flush(session_)) fatal(module_.failure());
  }

 private:
  Scope ctx_;
  const KeytickLayerModule& module_;
  KeytickLayerSession* session_;
};

HeldRecord* adopt(GuardedLayer layer) { return adoptGuardian(layer); }
[[noreturn]] void exitWith(const char* message) { exitFatal(message); }

// The module's answer as openKeyEvents gives it: nullptr when stopped (or gone), fatal with
// the module's report when it failed. *notOffered gets the report of a compositor without a
// way of its own.
std::unique_ptr<KeyEvents> answer(const Scope& ctx, const KeytickLayerModule& module,
                                  KeytickLayerOpened opened, KeytickLayerSession* session,
                                  std::string* notOffered = nullptr) {
  switch (opened) {
    case kKeytickLayerStarted:
      return std::make_unique<ModuleKeyEvents>(ctx, module, session);
    case kKeytickLayerStopped:
    case kKeytickLayerGone:
      return nullptr;
    case kKeytickLayerNotOffered:
      if (notOffered != nullptr) {
        *notOffered = module.failure();
        return nullptr;
      }
      break;
    case kKeytickLayerFailed:
      break;
  }
  fatal(module.failure());
}

std::unique_ptr<KeyEvents> open(const Scope& ctx, const ModuleFile& file,
                                std::string* notOffered = nullptr) {
  const KeytickLayerModule& module = loadLayer(file);
  KeytickLayerHost host{ctx.doneFd(), adopt, exitWith};
  KeytickLayerSession* session = nullptr;
  KeytickLayerOpened opened = module.open(&host, &session);
  return answer(ctx, module, opened, session, notOffered);
}

std::unique_ptr<KeyEvents> reopen(const Scope& ctx, const ModuleFile& file,
                                  const HeldRecord& record) {
  const KeytickLayerModule& module = loadLayer(file);
  KeytickLayerHost host{ctx.doneFd(), adopt, exitWith};
  KeytickLayerSession* session = nullptr;
  KeytickLayerOpened opened = module.reopen(&host, &record, &session);
  return answer(ctx, module, opened, session);
}

}  // namespace

std::unique_ptr<KeyEvents> openX11Module(const Scope& ctx) { return open(ctx, kX11Module); }

std::unique_ptr<KeyEvents> reopenX11Module(const Scope& ctx, const HeldRecord& record) {
  return reopen(ctx, kX11Module, record);
}

std::unique_ptr<KeyEvents> openWaylandModule(const Scope& ctx) {
  std::string notOffered;
  auto kb = open(ctx, kWaylandModule, &notOffered);
  if (kb || notOffered.empty()) return kb;
  // The compositor's connection is closed by now: GNOME's remote desktop is on the session bus.
  bool offered = false;
  auto gnome = openGnomeKeyEvents(ctx, &offered);
  if (offered) return gnome;
  fatal(notOffered);
}

std::unique_ptr<KeyEvents> reopenWaylandModule(const Scope& ctx, const HeldRecord& record) {
  return reopen(ctx, kWaylandModule, record);
}

}  // namespace keytick::platform
