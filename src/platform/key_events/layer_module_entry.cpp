#include "platform/key_events/layer_module_entry.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/guardian.hpp"
#include "platform/suspend.hpp"

struct KeytickLayerSession {
  // A scope of the module's own, cancelled once keytick's doneFd becomes readable: the layer's
  // waits take a scope, and keytick's cannot cross.
  class Relay {
   public:
    explicit Relay(int doneFd) : stop_(keytick::platform::makePipe()) {
      thread_ = keytick::platform::startThread([this, doneFd] {
        pollfd fds[] = {{doneFd, POLLIN, 0}, {stop_.readEnd.get(), POLLIN, 0}};
        if (keytick::platform::retryOnInterrupt([&] { return ::poll(fds, 2, -1); }) > 0 &&
            fds[0].revents != 0)
          scope_.cancel();
      });
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() {
      keytick::platform::writeAll(stop_.writeEnd.get(), std::string_view("", 1));
      thread_.join();
    }
    const keytick::platform::Scope& scope() const { return scope_; }

   private:
    keytick::platform::Scope scope_;
    keytick::platform::Pipe stop_;
    std::thread thread_;
  };

  explicit KeytickLayerSession(int doneFd) : relay(doneFd) {}

  // The events go first, with the last of them sent, then the relay.
  Relay relay;
  std::unique_ptr<keytick::platform::KeyEvents> events;
  std::string failed;  // by a post, for the next flush to report
};

namespace keytick::platform {
namespace {

thread_local std::string lastFailure;
// The host of the open or reopen under way on this thread.
thread_local const KeytickLayerHost* currentHost = nullptr;

// keytick's end for a failed thread of the module's, from the last host.
std::atomic<void (*)(const char*)> hostExit{nullptr};

class Hosting {
 public:
  explicit Hosting(const KeytickLayerHost* host) {
    currentHost = host;
    hostExit.store(host->exitFatal, std::memory_order_relaxed);
  }
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;
  ~Hosting() { currentHost = nullptr; }
};

KeytickLayerOpened failed() {
  try {
    lastFailure = failureText(std::current_exception());
  } catch (...) {
    lastFailure.clear();  // failure() says "out of memory"
  }
  return kKeytickLayerFailed;
}

template <typename Open>
KeytickLayerOpened opened(const KeytickLayerHost* host, KeytickLayerSession** out,
                          KeytickLayerOpened none, Open open) {
  try {
    Hosting hosting(host);
    auto session = std::make_unique<KeytickLayerSession>(host->doneFd);
    NotOffered notOffered;
    session->events = open(session->relay.scope(), &notOffered);
    if (session->events) {
      *out = session.release();
      return kKeytickLayerStarted;
    }
    if (notOffered.later) return kKeytickLayerLater;
    if (!notOffered.report.empty()) {
      lastFailure = notOffered.report;
      return kKeytickLayerNotOffered;
    }
    return session->relay.scope().done() ? kKeytickLayerStopped : none;
  } catch (...) {
    return failed();
  }
}

}  // namespace

// The end of a module's thread whose work failed (startThread), in the module: keytick's.
void exitFatal(const std::string& message) {
  if (auto exit = hostExit.load(std::memory_order_relaxed)) exit(message.c_str());
  std::string report = "panic: " + message + "\n";
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  ::_exit(2);
}

// The layers' adoption, in the module: keytick's, lent for the open under way.
HeldRecord* adoptGuardian(GuardedLayer layer) {
  return currentHost != nullptr ? currentHost->adoptGuardian(layer) : nullptr;
}

bool hostTakesLateWays() { return currentHost == nullptr || currentHost->lateWays; }

int64_t hostCompositor() { return currentHost != nullptr ? currentHost->compositor : 0; }

namespace layer_module {

KeytickLayerOpened open(const KeytickLayerHost* host, KeytickLayerSession** out, LayerOpen open) {
  return opened(host, out, kKeytickLayerStopped, [open](const Scope& ctx, NotOffered* notOffered) {
    return open(ctx, notOffered);
  });
}

KeytickLayerOpened reopen(const KeytickLayerHost* host, const HeldRecord* record,
                          KeytickLayerSession** out, LayerReopen reopen) {
  return opened(host, out, kKeytickLayerGone,
                [reopen, record](const Scope& ctx, NotOffered*) { return reopen(ctx, *record); });
}

void post(KeytickLayerSession* session, int64_t code, bool down) {
  try {
    session->events->post(code, down);
  } catch (...) {
    try {
      if (session->failed.empty()) session->failed = failureText(std::current_exception());
    } catch (...) {
      session->failed = "out of memory";
    }
  }
}

bool flush(KeytickLayerSession* session) {
  try {
    if (!session->failed.empty()) {
      lastFailure = session->failed;
      return false;
    }
    session->events->flush();
    return true;
  } catch (...) {
    failed();
    return false;
  }
}

void close(KeytickLayerSession* session) { delete session; }

const char* failure() { return lastFailure.empty() ? "out of memory" : lastFailure.c_str(); }

}  // namespace layer_module
}  // namespace keytick::platform
