#include "device/output/keyboard.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/suspend.hpp"

namespace keytick::output {
namespace {

using namespace std::chrono_literals;

// Gives the user time to move the focus to the window that is to receive the keys.
constexpr auto kHoldOff = 2s;

class Keyboard final : public Output {
 public:
  Keyboard(std::unique_ptr<platform::KeyEvents> kb, KeyboardClock clock)
      : kb_(std::move(kb)), clock_(std::move(clock)), created_(clock_.now()) {
    set_.reserve(key::kCodes);
  }

  void Press(const std::vector<key::Key>& keys) override {
    wait();
    std::unique_lock lock(mutex_);
    // Between the lift of a suspension and the resumption nothing is pressed; the keys of
    // this tick go down once keytick continues.
    resumed_.wait(lock, [&] { return !suspended_; });
    if (ending_) return;  // a stop request came during a suspension: Close lifts the keys
    throwFailure();
    release();
    if (!keys.empty()) {
      set_ = keys;
      for (key::Key k : set_) kb_->post(k, true);
    }
    kb_->flush();
  }

  void Close() override {
    wait();
    std::unique_lock lock(mutex_);
    resumed_.wait(lock, [&] { return !suspended_; });
    closed_ = true;
    throwFailure();
    release();
    kb_->flush();
  }

 private:
  // Outside mutex_, so that a suspension during the hold-off need not wait for it. Once the
  // hold-off is over, the clock is not read again.
  void wait() {
    if (heldOff_) return;
    auto until = created_ + kHoldOff;
    if (clock_.now() < until) clock_.sleepUntil(until);
    heldOff_ = true;
  }

  // Lifts the keys pressed last; the set itself stays, so a tick that holds nothing and every
  // later one lift them again. Called with mutex_ held.
  void release() {
    for (key::Key k : set_) kb_->post(k, false);
  }

  // The release step of a suspension, on the signal watcher's thread.
  void lift() {
    std::lock_guard lock(mutex_);
    suspended_ = true;
    if (closed_ || failure_) return;
    release();
    try {
      kb_->flush();
    } catch (const platform::Fatal& f) {
      failure_ = f;  // reported by the next call on the main thread
    }
  }

  void resume(platform::Resumption how) {
    {
      std::lock_guard lock(mutex_);
      suspended_ = false;
      if (how == platform::Resumption::End) ending_ = true;
    }
    resumed_.notify_all();
  }

  void throwFailure() {
    if (failure_) throw *std::exchange(failure_, std::nullopt);
  }

  std::unique_ptr<platform::KeyEvents> kb_;
  KeyboardClock clock_;
  KeyboardClock::TimePoint created_;
  std::mutex mutex_;  // Press and Close on the main thread, lift and resume on the watcher's
  std::condition_variable resumed_;
  std::vector<key::Key> set_;  // the keys of the last Press that held any
  bool suspended_ = false;
  bool closed_ = false;
  bool ending_ = false;   // nothing more is pressed
  bool heldOff_ = false;  // touched by Press and Close only, outside mutex_
  std::optional<platform::Fatal> failure_;
  platform::SuspendHook hook_{[this] { lift(); },
                              [this](platform::Resumption how) { resume(how); }};  // last
};

class Unconnected final : public Output {
 public:
  void Press(const std::vector<key::Key>&) override {}
  void Close() override {}
};

}  // namespace

KeyboardClock realKeyboardClock() {
  return {std::chrono::steady_clock::now,
          [](KeyboardClock::TimePoint t) { std::this_thread::sleep_until(t); }};
}

std::unique_ptr<Output> NewKeyboard(std::unique_ptr<platform::KeyEvents> kb, KeyboardClock clock) {
  return std::make_unique<Keyboard>(std::move(kb), std::move(clock));
}

std::unique_ptr<Output> NewKeyboard(const platform::Scope& ctx) {
  auto kb = platform::openKeyEvents(ctx);
  // Stopped while connecting: nothing was pressed, so there is nothing to lift or wait for.
  if (!kb) return std::make_unique<Unconnected>();
  return NewKeyboard(std::move(kb), realKeyboardClock());
}

}  // namespace keytick::output
