#include "targets.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/duration.hpp"

namespace keytick::fuzz {
namespace {

[[noreturn]] void broken(const char* invariant, std::string_view input) {
  std::fprintf(stderr, "fuzz: broken invariant: %s\ninput: %s\n", invariant,
               platform::quoteDuration(input).c_str());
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
  p.ok = platform::parseDuration(text, &p.ns, &p.error);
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

}  // namespace

void duration(std::string_view input) {
  const Parsed p = parse(input);
  const std::string quoted = platform::quoteDuration(input);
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

}  // namespace keytick::fuzz
