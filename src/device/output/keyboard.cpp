#include "device/output/keyboard.hpp"

#include <thread>
#include <vector>

namespace keytick::output {
namespace {

using namespace std::chrono_literals;

// Gives the user time to move the focus to the window that is to receive the keys.
constexpr auto kHoldOff = 2s;

class Keyboard final : public Output {
 public:
  Keyboard(std::unique_ptr<platform::KeyEvents> kb, KeyboardClock clock)
      : kb_(std::move(kb)), clock_(std::move(clock)), created_(clock_.now()) {}

  void Press(const std::vector<key::Key>& keys) override {
    wait();
    release();
    if (!keys.empty()) {
      set_ = keys;
      for (key::Key k : set_) kb_->post(k, true);
    }
    kb_->flush();
  }

  void Close() override {
    release();
    kb_->flush();
  }

 private:
  void wait() {
    auto until = created_ + kHoldOff;
    if (clock_.now() < until) clock_.sleepUntil(until);
  }

  // Lifts the keys pressed last; the set itself stays, so a tick that holds nothing and every
  // later one lift them again.
  void release() {
    wait();
    for (key::Key k : set_) kb_->post(k, false);
  }

  std::unique_ptr<platform::KeyEvents> kb_;
  KeyboardClock clock_;
  KeyboardClock::TimePoint created_;
  std::vector<key::Key> set_;  // the keys of the last Press that held any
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
