#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/scope.hpp"

namespace keytick::input {

// One input event: a press (Down) or a release of a character.
struct Button {
  uint8_t Char = 0;
  bool Down = false;

  friend bool operator==(const Button&, const Button&) = default;
  // "+k" for a press of k, "-k" for a release; for test failures and diagnostics.
  friend std::ostream& operator<<(std::ostream& os, const Button& b) {
    return os << (b.Down ? '+' : '-') << static_cast<char>(b.Char);
  }
};

// A source of input events. Each source is read by one thread only.
class Input {
 public:
  virtual ~Input() = default;
  // Replaces what buttons holds with the buttons since the previous call, in order; possibly
  // none. May block. The caller keeps one list from call to call, so that its storage is reused.
  virtual void Read(std::vector<Button>& buttons) = 0;
  // Releases whatever the source holds; wrappers forward it to the source they wrap.
  virtual void Close() = 0;
};

// Yields one character per call.
using Generator = std::function<uint8_t()>;

// The source chain that the environment asks for; ctx is the tick loop's scope.
std::unique_ptr<Input> New(const platform::Scope& ctx);

}  // namespace keytick::input
