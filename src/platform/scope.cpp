#include "platform/scope.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fd.hpp"
#include "platform/wait_word.hpp"

namespace keytick::platform {

struct Scope::State {
  // 0 while live, 1 once done; set under mutex, read without it. Waiters sleep on this word
  // directly, so a wait is one system call and nothing is locked around it.
  std::atomic<uint32_t> done{0};
  std::mutex mutex;  // guards done's change, children and pipe
  std::vector<std::weak_ptr<State>> children;
  std::optional<Pipe> pipe;  // made on the first doneFd()

  bool isDone() const { return done.load(std::memory_order_acquire) != 0; }

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mutex);
      if (isDone()) return;
      done.store(1, std::memory_order_release);
      kids.swap(children);
      if (pipe) signalPipe();
    }
    wakeWaiters(done);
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
    parentDone = state_->isDone();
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

bool Scope::done() const { return state_->isDone(); }

std::string Scope::err() const { return done() ? "context canceled" : ""; }

bool Scope::waitUntil(Clock::time_point deadline) const {
  for (;;) {
    if (state_->isDone()) return true;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
    waitWhileEqual(state_->done, 0, deadline);
  }
}

bool Scope::waitOnce(Clock::time_point deadline) const {
  if (state_->isDone()) return true;
  waitWhileEqual(state_->done, 0, deadline);
  return state_->isDone();
}

void Scope::wait() const { waitUntil(Clock::time_point::max()); }

int Scope::doneFd() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->pipe) {
    state_->pipe = makePipe();
    if (state_->isDone()) state_->signalPipe();
  }
  return state_->pipe->readEnd.get();
}

}  // namespace keytick::platform
