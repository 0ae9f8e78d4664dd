#include "platform/scope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/fatal.hpp"

namespace keytick::platform {

struct Scope::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  int pipe[2] = {-1, -1};

  ~State() {
    for (int fd : pipe)
      if (fd >= 0) ::close(fd);
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      if (pipe[1] >= 0) signalPipe();
    }
    changed.notify_all();
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->cancel();
  }

  // Called with mutex held.
  void signalPipe() const {
    char byte = 0;
    while (::write(pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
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
  if (state_->pipe[0] < 0) {
    if (::pipe(state_->pipe) != 0) fatal("pipe: " + errnoText(errno));
    for (int fd : state_->pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (state_->cancelled) state_->signalPipe();
  }
  return state_->pipe[0];
}

}  // namespace keytick::platform
