#include "device/input/buffered.hpp"

#include <algorithm>
#include <chrono>

#include "platform/cleanup.hpp"
#include "platform/fatal.hpp"
#include "platform/suspend.hpp"

namespace keytick::input {
namespace {

int64_t monotonicNow() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

}  // namespace

Buffered::Buffered(const platform::Scope& ctx, std::unique_ptr<Input> input, Now now)
    : ctx_(ctx.child()), input_(std::move(input)), now_(std::move(now)) {
  try {
    listener_ = platform::startThread([this] { listen(); });
  } catch (const platform::Fatal&) {
    input_->Close();
    throw;
  }
}

Buffered::~Buffered() {
  try {
    Close();
  } catch (const platform::Fatal&) {
  }
}

void Buffered::listen() {
  try {
    std::vector<Button> buttons;
    while (!ctx_.done()) {
      input_->Read(buttons);
      {
        std::lock_guard guard(lock_);
        for (const Button& button : buttons) {
          // 0 would count as neither pending nor reported.
          if (button.Down) keys_[button.Char] = std::max<int64_t>(now_(), 1);
        }
      }
      ctx_.waitFor(std::chrono::nanoseconds(listenInterval));
    }
  } catch (...) {
    // The main thread may be anywhere; its clean-up cannot be run from here.
    platform::exitFatal(platform::failureText(std::current_exception()));
  }
}

void Buffered::takeChanges(std::vector<Button>& changes) {
  changes.clear();
  std::lock_guard guard(lock_);
  int64_t now = now_();
  for (size_t c = 0; c < keys_.size(); ++c) {
    int64_t& v = keys_[c];
    bool fresh = v > 0;
    bool stale = v < 0 && now - (-v) > expirationInterval;
    if (fresh || stale) changes.push_back({static_cast<uint8_t>(c), fresh});
    if (fresh) v = -v;
    if (stale) v = 0;
  }
}

void Buffered::Read(std::vector<Button>& buttons) {
  while (!ctx_.done()) {
    takeChanges(buttons);
    if (!buttons.empty()) return;
    ctx_.waitFor(std::chrono::nanoseconds(listenInterval));
  }
  buttons.clear();
}

void Buffered::Close() {
  if (closed_) return;
  closed_ = true;
  platform::Cleanup cleanup;
  cleanup.guard([&] {
    cleanup.push([&] {
      if (listener_.joinable()) listener_.join();
    });
    cleanup.push([&] { ctx_.cancel(); });
    input_->Close();
  });
}

std::unique_ptr<Input> NewBuffered(const platform::Scope& ctx, std::unique_ptr<Input> input) {
  return std::make_unique<Buffered>(ctx, std::move(input), monotonicNow);
}

}  // namespace keytick::input
