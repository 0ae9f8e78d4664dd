#include "device/input/random.hpp"

#include <charconv>
#include <chrono>

#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/hot.hpp"
#include "platform/random.hpp"
#include "text/quote.hpp"

namespace keytick::input {
namespace {

// Each press is released with even odds at the next call, so more held at once than this is
// rare (one chance in 2^64); past it the list grows as needed.
constexpr size_t kTypicalHeld = 64;

class Random final : public Input {
 public:
  explicit Random(Generator generator) : generator_(std::move(generator)) {
    down_.reserve(kTypicalHeld);
  }

  KEYTICK_HOT void Read(std::vector<Button>& buttons) override {
    buttons.clear();
    if (!down_.empty() && platform::randomInt63() % 2 == 0) {
      for (Button button : down_) buttons.push_back({button.Char, false});
      down_.clear();
      return;
    }
    Button pressed{generator_(), true};
    down_.push_back(pressed);
    buttons.push_back(pressed);
  }

  void Close() override {}

 private:
  Generator generator_;
  std::vector<Button> down_;  // pressed and not yet released, in order of pressing
};

uint64_t seed() {
  auto text = platform::envLookup("INPUT_RANDOM_SEED");
  if (!text || text->empty()) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  }
  // from_chars takes no sign, space or base prefix for an unsigned type and reports overflow.
  uint64_t value = 0;
  const char* end = text->data() + text->size();
  auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end) {
    platform::fatal(
        "INPUT_RANDOM_SEED must be a whole number from 0 to 18446744073709551615, not " +
        text::quote(*text));
  }
  return value;
}

}  // namespace

std::unique_ptr<Input> NewRandom(Generator generator) {
  platform::seedRandom(seed());
  return std::make_unique<Random>(std::move(generator));
}

Generator randomCharFromRange(uint8_t start, uint8_t stop) {
  auto n = static_cast<uint8_t>(stop - start + 1);
  return [start, n] {
    // n == 0 (the whole byte range) would divide by zero; every byte is then equally likely.
    auto r = static_cast<uint64_t>(platform::randomInt63());
    auto offset = n == 0 ? static_cast<uint8_t>(r) : static_cast<uint8_t>(r % n);
    return static_cast<uint8_t>(start + offset);
  };
}

}  // namespace keytick::input
