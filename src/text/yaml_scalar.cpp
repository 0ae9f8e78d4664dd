#include "text/yaml_scalar.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace keytick::text {
namespace {

YamlNumber withSign(bool negative, uint64_t magnitude, bool overflow) {
  constexpr uint64_t kMax = uint64_t{1} << 63;  // the magnitude of the smallest int64
  if (overflow || magnitude > kMax || (!negative && magnitude == kMax)) {
    return {YamlNumber::OutOfRange};
  }
  if (negative) return {YamlNumber::Int, static_cast<int64_t>(0 - magnitude)};
  return {YamlNumber::Int, static_cast<int64_t>(magnitude)};
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// digits in base, underscores ignored, at least one digit; false when it is not that form.
bool accumulate(std::string_view digits, int base, uint64_t* value, bool* overflow) {
  bool any = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return false;
    any = true;
    if (*value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *overflow = true;
    }
    *value = *value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return any;
}

// [0-9][0-9_]*(:[0-5]?[0-9])+ in base 60; leadingZero allows a first digit 0.
bool sexagesimal(std::string_view s, bool leadingZero, uint64_t* value, bool* overflow) {
  size_t colon = s.find(':');
  std::string_view first = s.substr(0, colon);
  if (colon == std::string_view::npos || first.empty() || (!leadingZero && first[0] == '0') ||
      first[0] == '_' || !accumulate(first, 10, value, overflow)) {
    return false;
  }
  s.remove_prefix(colon);
  while (!s.empty()) {
    s.remove_prefix(1);  // the colon
    size_t n = std::min(s.find(':'), s.size());
    std::string_view part = s.substr(0, n);
    s.remove_prefix(n);
    if (part.empty() || part.size() > 2 || part.find('_') != std::string_view::npos) return false;
    uint64_t sixtieth = 0;
    if (!accumulate(part, 10, &sixtieth, overflow) || sixtieth >= 60) return false;
    if (*value > (UINT64_MAX - sixtieth) / 60) *overflow = true;
    *value = *value * 60 + sixtieth;
  }
  return true;
}

bool allOf(std::string_view s, std::string_view chars) {
  return s.find_first_not_of(chars) == std::string_view::npos;
}

// The YAML 1.1 float forms, truncated toward zero. Beyond YAML 1.1, the exponent's sign may be
// left out and a number with an exponent needs no point (1e3), as in YAML 1.2.
YamlNumber parseFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return {YamlNumber::NaN};
  bool negative = !s.empty() && s[0] == '-';
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return {YamlNumber::OutOfRange};

  size_t point = body.find('.');
  if (point != std::string_view::npos && body.find(':') < point) {
    // Base 60 with a fraction: truncation keeps the whole sixtieths.
    std::string_view fraction = body.substr(point + 1);
    if (!allOf(fraction, "0123456789_")) return {};
    uint64_t value = 0;
    bool overflow = false;
    if (!sexagesimal(body.substr(0, point), true, &value, &overflow)) return {};
    return withSign(negative, value, overflow);
  }

  size_t e = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = body.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    if (exponent.empty() || !allOf(exponent, "0123456789")) return {};
  } else if (point == std::string_view::npos) {
    return {};  // an integer form, or none
  }
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point < mantissa.size() ? mantissa.substr(point + 1) : "";
  bool digits = whole.find_first_of("0123456789") != std::string_view::npos ||
                fraction.find_first_of("0123456789") != std::string_view::npos;
  if (!digits || whole.starts_with("_") || !allOf(whole, "0123456789_") ||
      !allOf(fraction, "0123456789_")) {
    return {};
  }

  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  double d = std::strtod(clean.c_str(), nullptr);
  if (!(d >= -0x1p63 && d < 0x1p63)) return {YamlNumber::OutOfRange};
  return {YamlNumber::Int, static_cast<int64_t>(d)};
}

}  // namespace

bool isYamlNull(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool isYamlBool(std::string_view text) {
  for (std::string_view b :
       {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
        "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}) {
    if (text == b) return true;
  }
  return false;
}

YamlNumber parseYamlInteger(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  uint64_t value = 0;
  bool overflow = false;
  bool ok;
  if (s.starts_with("0b")) {
    ok = accumulate(s.substr(2), 2, &value, &overflow);
  } else if (s.starts_with("0x")) {
    ok = accumulate(s.substr(2), 16, &value, &overflow);
  } else if (s.starts_with("0o")) {
    ok = accumulate(s.substr(2), 8, &value, &overflow);
  } else if (s.find(':') != std::string_view::npos) {
    ok = sexagesimal(s, false, &value, &overflow);
  } else if (s.starts_with("0")) {
    ok = accumulate(s, 8, &value, &overflow);
  } else {
    ok = !s.empty() && s[0] != '_' && accumulate(s, 10, &value, &overflow);
  }
  if (!ok) return {};
  return withSign(negative, value, overflow);
}

YamlNumber parseYamlNumber(std::string_view text) {
  YamlNumber number = parseYamlInteger(text);
  return number.kind == YamlNumber::None ? parseFloat(text) : number;
}

}  // namespace keytick::text
