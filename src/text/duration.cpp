#include "text/duration.hpp"

#include <array>
#include <utility>

namespace keytick::text {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false when the value passes 2^63.
bool leadingInt(std::string_view& s, uint64_t* value) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  *value = x;
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction: the digits that fit as *value over *scale, the rest
// only skipped.
void leadingFraction(std::string_view& s, uint64_t* value, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  *value = x;
  *scale = sc;
  s.remove_prefix(i);
}

bool unitNanoseconds(std::string_view unit, uint64_t* ns) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", 1'000},
      {"\xc2\xb5s", 1'000},  // micro sign
      {"\xce\xbcs", 1'000},  // Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const auto& [name, value] : kUnits) {
    if (name == unit) {
      *ns = value;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string quoteDuration(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

bool parseDuration(std::string_view text, int64_t* nanoseconds, std::string* error) {
  auto invalid = [&] {
    *error = "time: invalid duration " + quoteDuration(text);
    return false;
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *nanoseconds = 0;
    return true;
  }
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t whole = 0;
    size_t before = s.size();
    if (!leadingInt(s, &whole)) return invalid();
    bool digitsBefore = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, &fraction, &scale);
      digitsAfter = s.size() != at;
    }
    if (!digitsBefore && !digitsAfter) return invalid();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) {
      *error = "time: missing unit in duration " + quoteDuration(text);
      return false;
    }
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!unitNanoseconds(unitText, &unit)) {
      *error =
          "time: unknown unit " + quoteDuration(unitText) + " in duration " + quoteDuration(text);
      return false;
    }
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    if (fraction > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    // Compared before adding: two groups of 2^63 would wrap the sum to zero.
    if (whole > kLimit - total) return invalid();
    total += whole;
  }
  if (negative) {
    *nanoseconds = static_cast<int64_t>(-total);  // -2^63 fits
    return true;
  }
  if (total > kLimit - 1) return invalid();
  *nanoseconds = static_cast<int64_t>(total);
  return true;
}

}  // namespace keytick::text
