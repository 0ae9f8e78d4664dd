#include "targets.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/input/remap.hpp"
#include "device/input/weights.hpp"
#include "platform/fatal.hpp"
#include "platform/random.hpp"
#include "text/duration.hpp"
#include "text/quote.hpp"
#include "text/yaml.hpp"

namespace keytick::fuzz {
namespace {

[[noreturn]] void broken(const char* invariant, std::string_view input) {
  std::fprintf(stderr, "fuzz: broken invariant: %s\ninput: %s\n", invariant,
               text::quote(input, text::QuoteStyle::Bytes).c_str());
  std::abort();
}

void check(bool holds, const char* invariant, std::string_view input) {
  if (!holds) broken(invariant, input);
}

struct Parsed {
  bool ok;
  int64_t ns;
  std::string error;
};

Parsed parse(std::string_view text) {
  Parsed p{false, 0, ""};
  p.ok = text::parseDuration(text, &p.ns, &p.error);
  return p;
}

bool startsWithSign(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+'); }

// The magnitude of "-" + text, which reaches 2^63: the sum of its groups.
bool magnitude(std::string_view text, uint64_t* m) {
  Parsed p = parse("-" + std::string(text));
  if (!p.ok) return false;
  *m = uint64_t{0} - static_cast<uint64_t>(p.ns);
  return true;
}

// A fatal error is reported on one line: "panic: " + message.
void checkFatal(const platform::Fatal& failure, std::string_view input) {
  std::string_view message = failure.what();
  check(!message.empty() && message.find('\n') == std::string_view::npos,
        "a fatal message is one line", input);
}

// Presses every character once.
class EveryChar final : public input::Input {
 public:
  void Read(std::vector<input::Button>& buttons) override {
    buttons.clear();
    for (int c = 0; c < 256; ++c) buttons.push_back({static_cast<uint8_t>(c), true});
  }
  void Close() override { closed = true; }

  bool closed = false;
};

}  // namespace

void duration(std::string_view input) {
  const Parsed p = parse(input);
  const std::string quoted = text::quote(input, text::QuoteStyle::Bytes);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted", input);
  for (char c : quoted)
    check(c >= ' ' && static_cast<unsigned char>(c) < 0x80, "quoted text is printable", input);

  if (!p.ok) {
    check(p.error.starts_with("time: ") && p.error.ends_with(quoted),
          "an error names the whole text", input);
  } else {
    check(input.starts_with('-') ? p.ns <= 0 : p.ns >= 0, "the sign", input);
    Parsed again = parse(std::to_string(p.ns) + "ns");
    check(again.ok && again.ns == p.ns, "the value re-parses as nanoseconds", input);
    if (!startsWithSign(input)) {
      Parsed minus = parse("-" + std::string(input));
      check(minus.ok && minus.ns == -p.ns, "a minus sign negates", input);
      Parsed plus = parse("+" + std::string(input));
      check(plus.ok && plus.ns == p.ns, "a plus sign changes nothing", input);
    }
  }

  // Groups add up: the two halves of the input, each a duration without its sign, make one
  // whose magnitude is their sum, or an overflow past 2^63.
  const std::string_view a = input.substr(0, input.size() / 2), b = input.substr(input.size() / 2);
  uint64_t ma = 0, mb = 0;
  if (startsWithSign(a) || startsWithSign(b) || a == "0" || b == "0" || !magnitude(a, &ma) ||
      !magnitude(b, &mb))
    return;
  const std::string joined = std::string(a) + std::string(b);
  const bool fits = ma <= (uint64_t{1} << 63) - mb;
  Parsed negative = parse("-" + joined);
  check(negative.ok == fits, "a negative sum parses exactly when it fits", input);
  if (fits)
    check(uint64_t{0} - static_cast<uint64_t>(negative.ns) == ma + mb, "the sum of two halves",
          input);
  else
    check(negative.error.starts_with("time: invalid duration"), "an overflow is invalid", input);
  Parsed positive = parse(joined);
  check(positive.ok == (fits && ma + mb < (uint64_t{1} << 63)),
        "a positive sum parses exactly when it fits", input);
}

void weights(std::string_view input) {
  platform::seedRandom(1);  // the same draws for the same input
  input::Generator generator;
  try {
    generator = input::randomCharFromWeightReader(input);
  } catch (const platform::Fatal& failure) {
    checkFatal(failure, input);
    return;
  }
  // Accepted: the bytes are a mapping of one-byte keys to weights with a positive total, and
  // only keys of positive weight are drawn.
  std::optional<text::YamlInts> entries = text::readYamlInts(input);
  check(entries.has_value(), "accepted weights are a document", input);
  std::map<uint8_t, int64_t> weight;
  for (const auto& [key, w] : *entries) {
    check(key.size() == 1, "accepted weights have one-byte keys", input);
    weight[static_cast<uint8_t>(key[0])] = w;
  }
  for (int draw = 0; draw < 64; ++draw) {
    auto it = weight.find(generator());
    check(it != weight.end() && it->second > 0, "a draw is a key of positive weight", input);
  }
}

void remap(std::string_view input) {
  auto every = new EveryChar;
  std::unique_ptr<input::Input> inner(every);
  std::unique_ptr<input::Input> source;
  try {
    source = input::NewRemapFromReader(std::move(inner), input);
  } catch (const platform::Fatal& failure) {
    checkFatal(failure, input);
    check(inner != nullptr, "a failed remap leaves the source with the caller", input);
    return;
  }
  // Accepted: each key replaced by its value once, every other character kept.
  std::map<uint8_t, uint8_t> to;
  if (auto entries = text::readYamlTexts(input)) {
    for (const auto& [from, into] : *entries) {
      check(from.size() == 1 && into.size() == 1, "accepted remaps are char:char", input);
      to[static_cast<uint8_t>(from[0])] = static_cast<uint8_t>(into[0]);
    }
  }
  std::vector<input::Button> read;
  source->Read(read);
  check(read.size() == 256, "every character comes through", input);
  for (size_t c = 0; c < read.size(); ++c) {
    auto it = to.find(static_cast<uint8_t>(c));
    uint8_t expected = it == to.end() ? static_cast<uint8_t>(c) : it->second;
    check(read[c].Char == expected && read[c].Down, "a character is replaced once", input);
  }
  source->Close();
  check(every->closed, "Close reaches the wrapped source", input);
}

}  // namespace keytick::fuzz
