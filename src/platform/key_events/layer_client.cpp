#include "platform/key_events/layer_client.hpp"

#include <string>

#include "platform/fatal.hpp"
#include "platform/key_events/compositor_process.hpp"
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
constexpr ModuleFile kEiModule = {"keytick-ei.so", "EI", "keytick_ei_module", kKeytickLayerVersion};

// Whether this build has the EI layer (set by CMake); a build without it has no module to load.
constexpr bool kHaveEi = KEYTICK_HAVE_EI;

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

// What a module's open found: the events when started; otherwise how it ended, with the report
// of a server that offers no way of the module's own.
struct Opened {
  std::unique_ptr<KeyEvents> kb;
  KeytickLayerOpened how;
  std::string notOffered;
};

// The module's answer; fatal with its report when it failed. lateWays: see KeytickLayerHost.
Opened open(const Scope& ctx, const ModuleFile& file, bool lateWays = true,
            int64_t compositor = 0) {
  const KeytickLayerModule& module = loadLayer(file);
  KeytickLayerHost host{ctx.doneFd(), adopt, exitWith, lateWays, compositor};
  KeytickLayerSession* session = nullptr;
  Opened opened{nullptr, module.open(&host, &session), ""};
  switch (opened.how) {
    case kKeytickLayerStarted:
      opened.kb = std::make_unique<ModuleKeyEvents>(ctx, module, session);
      break;
    case kKeytickLayerNotOffered:
      opened.notOffered = module.failure();
      break;
    case kKeytickLayerStopped:
    case kKeytickLayerGone:
    case kKeytickLayerLater:
      break;
    case kKeytickLayerFailed:
      fatal(module.failure());
  }
  return opened;
}

// Opened for keytick: nullptr when stopped, fatal with the report of a server without a way.
std::unique_ptr<KeyEvents> started(Opened opened) {
  if (opened.how == kKeytickLayerNotOffered) fatal(opened.notOffered);
  return std::move(opened.kb);
}

std::unique_ptr<KeyEvents> reopen(const Scope& ctx, const ModuleFile& file,
                                  const HeldRecord& record) {
  const KeytickLayerModule& module = loadLayer(file);
  KeytickLayerHost host{ctx.doneFd(), adopt, exitWith, true, 0};
  KeytickLayerSession* session = nullptr;
  switch (module.reopen(&host, &record, &session)) {
    case kKeytickLayerStarted:
      return std::make_unique<ModuleKeyEvents>(ctx, module, session);
    case kKeytickLayerFailed:
    case kKeytickLayerNotOffered:
      fatal(module.failure());
    default:
      return nullptr;
  }
}

}  // namespace

std::unique_ptr<KeyEvents> openX11Module(const Scope& ctx) {
  return started(open(ctx, kX11Module));
}

std::unique_ptr<KeyEvents> reopenX11Module(const Scope& ctx, const HeldRecord& record) {
  return reopen(ctx, kX11Module, record);
}

std::unique_ptr<KeyEvents> openWaylandModule(const Scope& ctx) {
  // The compositor's own virtual keyboard first; EI and KWin's fake input come after it.
  Opened own = open(ctx, kWaylandModule, false);
  if (own.how == kKeytickLayerStarted || own.how == kKeytickLayerStopped) return std::move(own.kb);
  // The compositor's connection is closed by now: EI is handed out on the session bus, and so
  // are GNOME's calls, each checked against the compositor found here once.
  int64_t compositor = waylandCompositorProcess(ctx);
  if constexpr (kHaveEi) {
    Opened ei = open(ctx, kEiModule, true, compositor);
    if (ei.how != kKeytickLayerNotOffered) return std::move(ei.kb);
  }
  if (own.how == kKeytickLayerLater) return started(open(ctx, kWaylandModule));
  // GNOME's remote desktop, for a mutter without EI, is on the session bus too.
  bool offered = false;
  auto gnome = openGnomeKeyEvents(ctx, compositor, &offered);
  if (offered) return gnome;
  fatal(own.notOffered);
}

std::unique_ptr<KeyEvents> reopenWaylandModule(const Scope& ctx, const HeldRecord& record) {
  return reopen(ctx, kWaylandModule, record);
}

}  // namespace keytick::platform
