#include "platform/suspend.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <vector>

#include "platform/fatal.hpp"

namespace keytick::platform {
namespace {

struct Registry {
  // Held for a whole suspension, so that a hook is never dropped while its steps may run.
  std::mutex mutex;
  std::vector<SuspendHook*> hooks;  // in the order registered
};

// Never destroyed: a thread may end the process while static objects are being torn down.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void SuspendHook::releaseRegistered() {
  auto& hooks = registry().hooks;
  std::for_each(hooks.rbegin(), hooks.rend(), [](SuspendHook* h) { h->release_(); });
}

SuspendHook::SuspendHook(std::function<void()> release, std::function<void(Resumption)> resume,
                         std::function<bool()> ready)
    : release_(std::move(release)), resume_(std::move(resume)), ready_(std::move(ready)) {
  std::lock_guard lock(registry().mutex);
  registry().hooks.push_back(this);
}

SuspendHook::~SuspendHook() {
  std::lock_guard lock(registry().mutex);
  std::erase(registry().hooks, this);
}

void Suspension::run() const {
  std::lock_guard lock(registry().mutex);
  const auto& hooks = registry().hooks;
  SuspendHook::releaseRegistered();
  stop();
  auto resume = [&](Resumption how) {
    for (SuspendHook* h : hooks) h->resume_(how);
  };
  for (;;) {
    if (stopRequested()) return resume(Resumption::End);
    bool ready = std::all_of(hooks.begin(), hooks.end(),
                             [](SuspendHook* h) { return !h->ready_ || h->ready_(); });
    if (ready || !stopAgain()) return resume(Resumption::Continue);
  }
}

void releaseAll() {
  std::lock_guard lock(registry().mutex);
  SuspendHook::releaseRegistered();
}

void suspendSelf() { ::kill(::getpid(), SIGTSTP); }

void exitFatal(const std::string& message) {
  reportFatal(message);
  releaseAll();
  ::_exit(2);
}

}  // namespace keytick::platform
