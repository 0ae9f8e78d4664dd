#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keytick::text {

// Parses duration text such as "50ms", "1.5s", "-1h30m" into nanoseconds. On failure returns
// false and sets *error to the message ("time: invalid duration \"x\"" and the like).
bool parseDuration(std::string_view text, int64_t* nanoseconds, std::string* error);

// The text in double quotes: backslash before '"' and '\', bytes from space to 127 as they are,
// every other byte as \xNN.
std::string quoteDuration(std::string_view text);

}  // namespace keytick::text
