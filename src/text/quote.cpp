/*
 * Turns text into double-quoted literals, and leaves text unquoted where it already reads as one
 * line. Both quote in its default style and breaksTheLine walk the input from the front: ASCII is
 * judged byte by byte, and anything from 0x80 up goes through decodeRune, whose length says how
 * far to step. The byte style skips decoding, so its output does not depend on whether the input
 * is valid UTF-8.
 */
#include "text/quote.hpp"

#include <cstdio>

namespace keytick::text {
namespace {

// Code points above ASCII that do not print: controls, format characters and separators.
struct Range {
  // Both ends are inclusive, so a single code point has first equal to last.
  char32_t first, last;
};
constexpr Range kUnprintable[] = {
    {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
    {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x180e, 0x180e},   {0x1680, 0x1680},
    {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
    {0x3000, 0x3000},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
};

bool printable(char32_t rune) {
  for (const Range& r : kUnprintable) {
    if (rune >= r.first && rune <= r.last) return false;
  }
  return true;
}

// The length of the valid UTF-8 sequence at the start of s, which starts with a byte >= 0x80,
// and its code point; 0 when the sequence is not valid (overlong, a surrogate, past U+10FFFF,
// cut short).
size_t decodeRune(std::string_view s, char32_t* rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  size_t length;
  char32_t min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, *rune = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, *rune = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, *rune = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop so that byte(i) stays inside s; a lone 0xc3 needs two bytes and stops
  // here.
  if (s.size() < length) return 0;
  // Each continuation byte adds six low bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    *rune = (*rune << 6) | (byte(i) & 0x3f);
  }
  // The lead byte alone cannot rule these out: e0 80 80 decodes to 0, below min, and f4 90 80 80
  // to 0x110000.
  if (*rune < min || *rune > 0x10ffff || (*rune >= 0xd800 && *rune <= 0xdfff)) return 0;
  return length;
}

void appendHex(std::string* out, const char* format, unsigned long value) {
  // The longest escape, \U with eight digits, takes 10 characters and the terminator. A longer
  // format needs a larger buffer, since n is used unchecked.
  char buffer[16];
  int n = std::snprintf(buffer, sizeof buffer, format, value);
  out->append(buffer, static_cast<size_t>(n));
}

std::string quoteBytes(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c >= 0x80) {
      appendHex(&out, "\\x%02lx", c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Whether text holds a control character, a line or paragraph separator or bytes that are not
// valid UTF-8.
bool breaksTheLine(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    char32_t rune;
    size_t length = decodeRune(text.substr(i), &rune);
    // The length is tested first because decodeRune can fail without setting rune.
    if (length == 0 || rune <= 0x9f || rune == 0x2028 || rune == 0x2029) return true;
    i += length;
  }
  return false;
}

}  // namespace

std::string plainOrQuoted(std::string_view text) {
  return breaksTheLine(text) ? quote(text) : std::string(text);
}

std::string quote(std::string_view text, QuoteStyle style) {
  if (style == QuoteStyle::Bytes) return quoteBytes(text);
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            appendHex(&out, "\\x%02lx", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune;
    size_t length = decodeRune(text.substr(i), &rune);
    // Only one byte is consumed, so decoding resumes at the next: ed a0 80 comes out as three \x
    // escapes.
    if (length == 0) {
      appendHex(&out, "\\x%02lx", c);
      ++i;
    } else if (!printable(rune)) {
      appendHex(&out, rune < 0x10000 ? "\\u%04lx" : "\\U%08lx", rune);
      i += length;
    } else {
      // The source bytes are copied, so nothing has to be encoded again.
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace keytick::text
