#include "device/output/key/key.hpp"

#include <array>
#include <string_view>

namespace keytick::key {
namespace {

constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz1234567890";
constexpr std::array<Key, 36> kKeys = {A, B, C,  D,  E,  F,  G,  H,  I,  J,  K,  L,
                                       M, N, O,  P,  Q,  R,  S,  T,  U,  V,  W,  X,
                                       Y, Z, N1, N2, N3, N4, N5, N6, N7, N8, N9, N0};

constexpr Tables buildTables() {
  Tables t{};
  for (auto& k : t.charToKey) k = static_cast<uint8_t>(Undef);
  for (auto& c : t.keyToChar) c = '?';
  for (size_t i = 0; i < kChars.size(); ++i) {
    auto c = static_cast<uint8_t>(kChars[i]);
    t.charToKey[c] = static_cast<uint8_t>(kKeys[i]);
    // Upper-case letters count as lower-case.
    if (c >= 'a' && c <= 'z') t.charToKey[c - 32] = static_cast<uint8_t>(kKeys[i]);
    t.keyToChar[static_cast<size_t>(kKeys[i])] = c;
  }
  return t;
}

}  // namespace

constexpr Tables kTables = buildTables();

}  // namespace keytick::key
