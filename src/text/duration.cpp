#include "text/duration.hpp"

#include <array>
#include <utility>

#include "text/quote.hpp"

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

// Consumes leading digits; they are the fraction's.
std::string_view leadingFraction(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  std::string_view digits = s.substr(0, i);
  s.remove_prefix(i);
  return digits;
}

// unit times 0.digits, truncated, exact for any number of digits. From the last digit to the
// first, each step adds unit times the digit to what the digits after it make and divides by
// ten; truncating each step truncates the whole, as (a + x) / 10 and (a + trunc(x)) / 10 have
// the same whole part for a whole number a.
uint64_t fractionNanoseconds(std::string_view digits, uint64_t unit) {
  uint64_t part = 0;  // below unit, so the sum stays below unit * 10, at most 3.6e13
  for (size_t i = digits.size(); i-- > 0;)
    part = (unit * static_cast<uint64_t>(digits[i] - '0') + part) / 10;
  return part;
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

bool parseDuration(std::string_view text, int64_t* nanoseconds, std::string* error) {
  auto invalid = [&] {
    *error = "time: invalid duration " + quote(text, QuoteStyle::Bytes);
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

    std::string_view fraction;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      fraction = leadingFraction(s);
    }
    if (!digitsBefore && fraction.empty()) return invalid();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) {
      *error = "time: missing unit in duration " + quote(text, QuoteStyle::Bytes);
      return false;
    }
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!unitNanoseconds(unitText, &unit)) {
      *error = "time: unknown unit " + quote(unitText, QuoteStyle::Bytes) + " in duration " +
               quote(text, QuoteStyle::Bytes);
      return false;
    }
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    // Below unit, so the sum cannot wrap; it is checked against the limit below.
    whole += fractionNanoseconds(fraction, unit);
    if (whole > kLimit) return invalid();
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
