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
    while (!ctx_.done()) {
      std::vector<Button> buttons = input_->Read();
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

std::vector<Button> Buffered::takeChanges() {
  std::lock_guard guard(lock_);
  int64_t now = now_();
  std::vector<Button> result;
  for (auto& [k, v] : keys_) {
    bool fresh = v > 0;
    bool stale = v < 0 && now - (-v) > expirationInterval;
    if (fresh || stale) result.push_back({k, fresh});
    if (fresh) v = -v;
  }
  for (const Button& button : result)
    if (!button.Down) keys_.erase(button.Char);
  return result;
}

std::vector<Button> Buffered::Read() {
  while (!ctx_.done()) {
    std::vector<Button> result = takeChanges();
    if (!result.empty()) return result;
    ctx_.waitFor(std::chrono::nanoseconds(listenInterval));
  }
  return {};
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
