#include "platform/scope.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/hot.hpp"
#include "platform/wait_word.hpp"
#include "platform/wake_signal.hpp"

namespace keytick::platform {

struct Scope::State {
  // 0 while live, 1 once done; set under mutex, read without it. Waiters sleep on this word
  // directly, so a wait is one system call and nothing is locked around it.
  std::atomic<uint32_t> done{0};
  std::mutex mutex;  // guards done's change, children, pipe and sleepers
  std::vector<std::weak_ptr<State>> children;
  std::optional<Pipe> pipe;       // made on the first doneFd()
  std::vector<Sleeper> sleepers;  // threads listed for waitOnce; each lives while listed

  bool isDone() const { return done.load(std::memory_order_acquire) != 0; }

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mutex);
      if (isDone()) return;
      // Sequentially consistent, as a sleeper's flag: see wakeSleeper.
      done.store(1);
      kids.swap(children);
      if (pipe) signalPipe();
      // Under the mutex, so that no thread leaves the list, and ends, before it is woken.
      for (const Sleeper& sleeper : sleepers) wakeSleeper(sleeper);
    }
    wakeWaiters(done);
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->cancel();
  }

  // Called with mutex held.
  void signalPipe() const { writeAll(pipe->writeEnd.get(), std::string_view("", 1)); }
};

// The scope whose cancel ends the thread's sleeps in waitOnce. The weak reference keeps the
// scope's memory from being reused while the thread is listed, so comparing addresses is exact.
struct Scope::Listing {
  std::weak_ptr<State> state;
  const State* listed = nullptr;

  ~Listing() { leave(); }

  void join(const std::shared_ptr<State>& scope) {
    leave();
    if (!installWakeSignal()) fatal("sigaction: " + errnoText(errno));
    {
      std::lock_guard lock(scope->mutex);
      scope->sleepers.push_back(currentSleeper());
    }
    state = scope;
    listed = scope.get();
  }

  void leave() {
    if (auto scope = state.lock()) {
      std::lock_guard lock(scope->mutex);
      std::erase_if(scope->sleepers, [](const Sleeper& sleeper) {
        return ::pthread_equal(sleeper.thread, ::pthread_self());
      });
    }
    state.reset();
    listed = nullptr;
  }
};

thread_local Scope::Listing Scope::listing_;

Scope::Scope() : Scope(std::make_shared<State>()) {}

Scope::Scope(std::shared_ptr<State> state) : state_(std::move(state)), done_(&state_->done) {}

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

std::string Scope::err() const { return done() ? "context canceled" : ""; }

bool Scope::waitUntil(Clock::time_point deadline) const {
  for (;;) {
    if (state_->isDone()) return true;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return false;
    waitWhileEqual(state_->done, 0, deadline);
  }
}

KEYTICK_HOT bool Scope::waitOnce(Clock::time_point deadline) const {
  if (state_->isDone()) return true;
  if (listing_.listed != state_.get()) listing_.join(state_);
  sleepUntil(state_->done, deadline);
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
