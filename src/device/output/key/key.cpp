#include "device/output/key/key.hpp"

#include <array>
#include <string_view>

#include "platform/hot.hpp"

namespace keytick::key {
namespace {

constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz1234567890";
constexpr std::array<Key, 36> kKeys = {A, B, C,  D,  E,  F,  G,  H,  I,  J,  K,  L,
                                       M, N, O,  P,  Q,  R,  S,  T,  U,  V,  W,  X,
                                       Y, Z, N1, N2, N3, N4, N5, N6, N7, N8, N9, N0};
constexpr int kNoKey = -1;
constexpr Key kHighestCode = kCodes - 1;

// Small entries, so that both fit in a few cache lines: a tick touches them after a sleep.
struct Tables {
  std::array<uint8_t, 256> charToKey;
  std::array<int16_t, kHighestCode + 1> keyToChar;
};

constexpr Tables buildTables() {
  Tables t{};
  t.charToKey.fill(static_cast<uint8_t>(Undef));
  t.keyToChar.fill(kNoKey);
  for (size_t i = 0; i < kChars.size(); ++i) {
    auto c = static_cast<uint8_t>(kChars[i]);
    t.charToKey[c] = static_cast<uint8_t>(kKeys[i]);
    // Upper-case letters count as lower-case.
    if (c >= 'a' && c <= 'z') t.charToKey[c - 32] = static_cast<uint8_t>(kKeys[i]);
    t.keyToChar[static_cast<size_t>(kKeys[i])] = static_cast<uint8_t>(kChars[i]);
  }
  return t;
}

constexpr Tables kTables = buildTables();

}  // namespace

KEYTICK_HOT Key FromChar(uint8_t b) { return kTables.charToKey[b]; }

KEYTICK_HOT uint8_t ToChar(Key k) {
  if (k < 0 || k > kHighestCode) return '?';
  int c = kTables.keyToChar[static_cast<size_t>(k)];
  return c == kNoKey ? '?' : static_cast<uint8_t>(c);
}

}  // namespace keytick::key
