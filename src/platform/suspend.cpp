#include "platform/suspend.hpp"

#include <unistd.h>

#include <algorithm>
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

SuspendHook::SuspendHook(std::function<void()> release, std::function<void()> resume)
    : release_(std::move(release)), resume_(std::move(resume)) {
  std::lock_guard lock(registry().mutex);
  registry().hooks.push_back(this);
}

SuspendHook::~SuspendHook() {
  std::lock_guard lock(registry().mutex);
  std::erase(registry().hooks, this);
}

void suspendWith(const std::function<void()>& stop) {
  std::lock_guard lock(registry().mutex);
  SuspendHook::releaseRegistered();
  stop();
  for (SuspendHook* h : registry().hooks) h->resume_();
}

void releaseAll() {
  std::lock_guard lock(registry().mutex);
  SuspendHook::releaseRegistered();
}

void exitFatal(const std::string& message) {
  reportFatal(message);
  releaseAll();
  ::_exit(2);
}

}  // namespace keytick::platform
