#include "device/input/random.hpp"

#include <charconv>
#include <chrono>

#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/random.hpp"
#include "text/quote.hpp"

namespace keytick::input {
namespace {

// Each press is released with even odds at the next call, so more held at once than this is
// rare (one chance in 2^64); past it the list grows as needed.
constexpr size_t kTypicalHeld = 64;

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

Random::Random(Generator generator)
    : generator_(std::move(generator)), range_(generator_.target<CharRange>()) {
  down_.reserve(kTypicalHeld);
}

std::unique_ptr<Input> NewRandom(Generator generator) {
  platform::seedRandom(seed());
  return std::make_unique<Random>(std::move(generator));
}

Generator randomCharFromRange(uint8_t start, uint8_t stop) {
  return CharRange{start, static_cast<uint8_t>(stop - start + 1)};
}

}  // namespace keytick::input
