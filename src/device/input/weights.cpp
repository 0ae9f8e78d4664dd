#include "device/input/weights.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"
#include "text/quote.hpp"
#include "text/yaml.hpp"

namespace keytick::input {
namespace {

struct Weighted {
  uint8_t character;
  int64_t weight;
};

class WeightedChar {
 public:
  WeightedChar(std::vector<Weighted> chars, int64_t sum) : chars_(std::move(chars)), sum_(sum) {}

  uint8_t operator()() const {
    int64_t n = platform::randomInt63() % sum_;
    for (const Weighted& c : chars_) {
      n -= c.weight;
      if (n < 0) return c.character;
    }
    return chars_.back().character;  // not reached: n < sum_, the total of the weights
  }

 private:
  std::vector<Weighted> chars_;  // in a fixed order
  int64_t sum_;
};

}  // namespace

Generator randomCharFromWeightFile(const std::string& path, const platform::Scope& ctx) {
  return randomCharFromWeightReader(platform::readFile(ctx, path));
}

Generator randomCharFromWeightReader(std::string_view bytes) {
  std::optional<text::YamlInts> entries;
  try {
    entries = text::readYamlInts(bytes);
  } catch (const text::YamlError& error) {
    platform::fatal(error.what());  // the reader's message, reported as keytick's own
  }
  if (!entries) platform::fatal("EOF");
  std::map<uint8_t, int64_t> weights;
  for (const auto& [key, weight] : *entries) {
    if (key.size() != 1) platform::fatal("keys must be 1 character but got " + text::quote(key));
    weights[static_cast<uint8_t>(key[0])] = weight;
  }
  return randomCharFromWeights(weights);
}

Generator randomCharFromWeights(const std::map<uint8_t, int64_t>& weights) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<Weighted> chars;
  int64_t sum = 0;
  bool overflow = false;
  for (const auto& [character, weight] : weights) {
    chars.push_back({character, weight});
    if (weight < 0) platform::fatal("each weight must each be natural");
    // A total that wrapped would draw from a wrong or negative range; a negative weight
    // further on is still the first fault reported.
    if (weight > kMax - sum) overflow = true;
    if (!overflow) sum += weight;
  }
  if (overflow) platform::fatal("weights must total at most " + std::to_string(kMax));
  if (sum <= 0) platform::fatal("weights must total nonzero");
  return WeightedChar(std::move(chars), sum);
}

}  // namespace keytick::input
