#pragma once

#include <string>
#include <string_view>

namespace keytick::text {

enum class QuoteStyle {
  // A backslash before '"' and '\'; \a \b \f \n \r \t \v; other control bytes, byte 127 and
  // bytes that are not valid UTF-8 as \xNN; other characters that do not print (C1 controls,
  // invisible format characters, spaces other than ' ') as \uNNNN or \UNNNNNNNN; every other
  // character, non-ASCII ones included, as it is.
  Text,
  // A backslash before '"' and '\', bytes from space to 127 as they are, every other byte as
  // \xNN: the duration text's messages.
  Bytes,
};

// text as a double-quoted literal.
std::string quote(std::string_view text, QuoteStyle style = QuoteStyle::Text);

// Text from outside (a path, a server's reason) as messages write it: as it is, unless it would
// not come out as one line of text (a control character, C0, DEL or C1, a line or paragraph
// separator, bytes that are not valid UTF-8); then quoted.
std::string plainOrQuoted(std::string_view text);

}  // namespace keytick::text
