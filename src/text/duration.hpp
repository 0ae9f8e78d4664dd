#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keytick::text {

// Parses duration text such as "50ms", "1.5s", "-1h30m" into nanoseconds. On failure returns
// false and sets *error to the message ("time: invalid duration \"x\"" and the like).
bool parseDuration(std::string_view text, int64_t* nanoseconds, std::string* error);

}  // namespace keytick::text
