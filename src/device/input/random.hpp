#pragma once

#include <memory>
#include <vector>

#include "device/input/input.hpp"
#include "platform/hot.hpp"
#include "platform/random.hpp"

namespace keytick::input {

// Seeds the process-wide generator and returns a source that presses generator() characters
// and, on even draws, releases all it holds at once. The seed is INPUT_RANDOM_SEED when it is
// set and not empty, a decimal number from 0 to 2^64 - 1 (anything else is fatal), else the
// Unix time in nanoseconds.
std::unique_ptr<Input> NewRandom(Generator generator);

// The generator of randomCharFromRange: start + (draw mod n), in 8-bit unsigned arithmetic.
struct CharRange {
  uint8_t start;
  uint8_t n;  // 0: the whole byte range

  uint8_t operator()() const {
    // n == 0 would divide by zero; every byte is then equally likely.
    auto r = static_cast<uint64_t>(platform::randomInt63());
    auto offset = n == 0 ? static_cast<uint8_t>(r) : static_cast<uint8_t>(r % n);
    return static_cast<uint8_t>(start + offset);
  }
};

// start + (draw mod n), n = stop - start + 1, both in 8-bit unsigned arithmetic.
Generator randomCharFromRange(uint8_t start, uint8_t stop);

// The source NewRandom returns. Its type is known to the tick loop, which calls Read directly,
// inlined with the rest of a tick.
class Random final : public Input {
 public:
  explicit Random(Generator generator);
  Random(const Random&) = delete;  // range_ points into generator_
  Random& operator=(const Random&) = delete;

  KEYTICK_HOT void Read(std::vector<Button>& buttons) override {
    buttons.clear();
    if (!down_.empty() && platform::randomInt63() % 2 == 0) {
      for (Button button : down_) buttons.push_back({button.Char, false});
      down_.clear();
      return;
    }
    Button pressed{range_ ? (*range_)() : generator_(), true};
    down_.push_back(pressed);
    buttons.push_back(pressed);
  }

  void Close() override {}

 private:
  Generator generator_;
  const CharRange* range_;    // generator_'s range, called without the indirection, if it is one
  std::vector<Button> down_;  // pressed and not yet released, in order of pressing
};

}  // namespace keytick::input
