#pragma once

#include <cstdint>
#include <string_view>

namespace keytick::text {

// The YAML 1.1 forms of a plain scalar's text, apart from the documents that hold them.

// ~, null, Null, NULL or nothing.
bool isYamlNull(std::string_view text);

// y, yes, n, no, true, false, on, off, each in lower case, capitalised or upper case.
bool isYamlBool(std::string_view text);

// A number read from text, truncated toward zero to a signed 64-bit integer.
struct YamlNumber {
  enum Kind : uint8_t { None, Int, OutOfRange, NaN };
  Kind kind = None;  // None: text is not of the form
  int64_t value = 0;
};

// An integer form: [-+]? then 0b binary, 0x hexadecimal, 0o or leading-zero octal, decimal, or
// base 60 (1:30 is 90); underscores are ignored.
YamlNumber parseYamlInteger(std::string_view text);

// An integer form, else a float form (.5, 1e3, 1:30.5, .inf, .nan).
YamlNumber parseYamlNumber(std::string_view text);

}  // namespace keytick::text
