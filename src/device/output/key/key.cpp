#include "device/output/key/key.hpp"

#include <array>
#include <string_view>

namespace keytick::key {
namespace {

constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz1234567890";
constexpr std::array<Key, 36> kKeys = {A, B, C,  D,  E,  F,  G,  H,  I,  J,  K,  L,
                                       M, N, O,  P,  Q,  R,  S,  T,  U,  V,  W,  X,
                                       Y, Z, N1, N2, N3, N4, N5, N6, N7, N8, N9, N0};
constexpr int kNoKey = -1;
constexpr Key kHighestCode = kCodes - 1;

struct Tables {
  std::array<Key, 256> charToKey;
  std::array<int, kHighestCode + 1> keyToChar;
};

constexpr Tables buildTables() {
  Tables t{};
  t.charToKey.fill(Undef);
  t.keyToChar.fill(kNoKey);
  for (size_t i = 0; i < kChars.size(); ++i) {
    t.charToKey[static_cast<uint8_t>(kChars[i])] = kKeys[i];
    t.keyToChar[static_cast<size_t>(kKeys[i])] = static_cast<uint8_t>(kChars[i]);
  }
  return t;
}

constexpr Tables kTables = buildTables();

}  // namespace

Key FromChar(uint8_t b) {
  if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
  return kTables.charToKey[b];
}

uint8_t ToChar(Key k) {
  if (k < 0 || k > kHighestCode) return '?';
  int c = kTables.keyToChar[static_cast<size_t>(k)];
  return c == kNoKey ? '?' : static_cast<uint8_t>(c);
}

}  // namespace keytick::key
