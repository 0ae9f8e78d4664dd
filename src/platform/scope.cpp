#include "platform/scope.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fd.hpp"

namespace keytick::platform {

struct Scope::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::optional<Pipe> pipe;  // made on the first doneFd()

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      if (pipe) signalPipe();
    }
    changed.notify_all();
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->cancel();
  }

  // Called with mutex held.
  void signalPipe() const { writeAll(pipe->writeEnd.get(), std::string_view("", 1)); }
};

Scope::Scope() : state_(std::make_shared<State>()) {}

Scope::Scope(std::shared_ptr<State> state) : state_(std::move(state)) {}

Scope Scope::child() const {
  auto kid = std::make_shared<State>();
  bool parentDone;
  {
    std::lock_guard lock(state_->mutex);
    parentDone = state_->cancelled;
    if (!parentDone) {
      // Drop children that are gone, so a long-lived parent does not grow without bound.
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(kid);
    }
  }
  if (parentDone) kid->cancel();
  return Scope(std::move(kid));
}

void Scope::cancel() const { state_->cancel(); }

bool Scope::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::string Scope::err() const { return done() ? "context canceled" : ""; }

bool Scope::waitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->cancelled; });
}

void Scope::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->cancelled; });
}

int Scope::doneFd() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->pipe) {
    state_->pipe = makePipe();
    if (state_->cancelled) state_->signalPipe();
  }
  return state_->pipe->readEnd.get();
}

}  // namespace keytick::platform
