#include "platform/random.hpp"

#include <mutex>
#include <random>

namespace keytick::platform {
namespace {

struct Generator {
  std::mutex mutex;
  std::mt19937_64 engine{1};
};

Generator& generator() {
  static auto* g = new Generator;  // deliberately leaked: see the header
  return *g;
}

}  // namespace

void seedRandom(uint64_t seed) {
  auto& g = generator();
  std::lock_guard lock(g.mutex);
  g.engine.seed(seed);
}

int64_t randomInt63() {
  auto& g = generator();
  std::lock_guard lock(g.mutex);
  return static_cast<int64_t>(g.engine() >> 1);
}

}  // namespace keytick::platform
