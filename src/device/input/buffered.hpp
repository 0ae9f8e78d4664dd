#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/input/input.hpp"
#include "platform/scope.hpp"

namespace keytick::input {

// Turns the presses of the source it wraps into timed press-and-release pairs. A listener
// thread reads the source and stamps each pressed character with the time of its latest press;
// Read reports each stamped character once as pressed and, once more than expirationInterval
// has passed since that press, once as released. Releases of the source are ignored.
class Buffered final : public Input {
 public:
  // Nanoseconds on a monotonic clock.
  using Now = std::function<int64_t()>;

  static constexpr int64_t listenInterval = 20'000'000;
  static constexpr int64_t expirationInterval = 100'000'000;

  // Starts the listener; its scope is a child of ctx. Fatal when the thread cannot start (the
  // source is closed first).
  Buffered(const platform::Scope& ctx, std::unique_ptr<Input> input, Now now);
  Buffered(const Buffered&) = delete;
  Buffered& operator=(const Buffered&) = delete;
  // Closes unless Close already did; a failure is dropped.
  ~Buffered() override;

  // Waits, polling every listenInterval, until takeChanges() has something; none once the scope
  // is done.
  void Read(std::vector<Button>& buttons) override;
  // Closes the source, which wakes a listener blocked in its Read, then ends the scope and
  // joins the listener. Later calls do nothing.
  void Close() override;

  // One pass over the table, in the order of the characters, into changes: the characters
  // stamped since the last pass as pressed, and those whose reported press is older than
  // expirationInterval as released (they leave the table).
  void takeChanges(std::vector<Button>& changes);

 private:
  void listen();

  platform::Scope ctx_;
  std::mutex lock_;
  // Stamp of each character's latest press: v > 0 not yet reported, v < 0 reported at -v, 0 not
  // in the table.
  std::array<int64_t, 256> keys_{};
  std::unique_ptr<Input> input_;
  Now now_;
  bool closed_ = false;
  std::thread listener_;  // last: it starts once every other member is there
};

// A Buffered over input with stamps from the monotonic clock.
std::unique_ptr<Input> NewBuffered(const platform::Scope& ctx, std::unique_ptr<Input> input);

}  // namespace keytick::input
