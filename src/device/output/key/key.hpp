#pragma once

#include <cstddef>
#include <cstdint>

namespace keytick::key {

// A key identifier; its values are macOS virtual key codes of a US (ANSI) keyboard.
using Key = int64_t;

inline constexpr Key A = 0;
inline constexpr Key S = 1;
inline constexpr Key D = 2;
inline constexpr Key F = 3;
inline constexpr Key H = 4;
inline constexpr Key G = 5;
inline constexpr Key Z = 6;
inline constexpr Key X = 7;
inline constexpr Key C = 8;
inline constexpr Key V = 9;
inline constexpr Key B = 11;
inline constexpr Key Q = 12;
inline constexpr Key W = 13;
inline constexpr Key E = 14;
inline constexpr Key R = 15;
inline constexpr Key Y = 16;
inline constexpr Key T = 17;
inline constexpr Key N1 = 18;
inline constexpr Key N2 = 19;
inline constexpr Key N3 = 20;
inline constexpr Key N4 = 21;
inline constexpr Key N6 = 22;
inline constexpr Key N5 = 23;
inline constexpr Key N9 = 25;
inline constexpr Key N7 = 26;
inline constexpr Key N8 = 28;
inline constexpr Key N0 = 29;
inline constexpr Key O = 31;
inline constexpr Key U = 32;
inline constexpr Key I = 34;
inline constexpr Key P = 35;
inline constexpr Key L = 37;
inline constexpr Key J = 38;
inline constexpr Key K = 40;
// Every character without a key of its own; on a keyboard, the slash key.
inline constexpr Key Undef = 44;
inline constexpr Key N = 45;
inline constexpr Key M = 46;
// Every key above is below this code.
inline constexpr Key kCodes = M + 1;

// The two tables behind FromChar and ToChar (key.cpp): small entries, so that both fit in a few
// cache lines, which a tick touches after a sleep.
struct Tables {
  uint8_t charToKey[256];
  uint8_t keyToChar[kCodes];  // '?' for codes without a character
};
extern const Tables kTables;

// The key of a character; upper-case letters count as lower-case, anything else is Undef.
inline Key FromChar(uint8_t b) { return kTables.charToKey[b]; }

// The character of a key; '?' for Undef and codes without a character.
inline uint8_t ToChar(Key k) {
  auto code = static_cast<uint64_t>(k);  // a negative code wraps past kCodes
  return code < kCodes ? kTables.keyToChar[code] : '?';
}

}  // namespace keytick::key
