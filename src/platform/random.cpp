#include "platform/random.hpp"

#include <random>

#include "platform/hot.hpp"

namespace keytick::platform {
namespace {

std::mt19937_64& engine() {
  static auto* e = new std::mt19937_64{1};  // deliberately leaked: see the header
  return *e;
}

}  // namespace

void seedRandom(uint64_t seed) { engine().seed(seed); }

// Flat, so that the engine's code, refill included, lies with the rest of a tick's.
KEYTICK_HOT_FLAT int64_t randomInt63() { return static_cast<int64_t>(engine()() >> 1); }

}  // namespace keytick::platform
