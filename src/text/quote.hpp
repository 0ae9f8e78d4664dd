#pragma once

#include <string>
#include <string_view>

namespace keytick::text {

// text as a double-quoted literal: a backslash before '"' and '\'; \a \b \f \n \r \t \v; other
// control bytes, byte 127 and bytes that are not valid UTF-8 as \xNN; other characters that do
// not print (C1 controls, invisible format characters, spaces other than ' ') as \uNNNN or
// \UNNNNNNNN; every other character, non-ASCII ones included, as it is.
std::string quote(std::string_view text);

}  // namespace keytick::text
