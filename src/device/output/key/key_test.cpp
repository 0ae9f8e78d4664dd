#include "device/output/key/key.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace keytick::key {
namespace {

TEST(Key, FromCharAndToChar) {
  struct Case {
    uint8_t c;
    Key k;
  };
  const Case cases[] = {
      {'q', Q},      {'Q', Q},     {'7', N7},     {'a', A},      {'z', Z},     {'0', N0}, {'k', K},
      {'m', M},      {'!', Undef}, {' ', Undef},  {'[', Undef},  {'@', Undef},  // '@' is just below
                                                                                // 'A'
      {'\n', Undef}, {0, Undef},   {0xff, Undef}, {0xc1, Undef},  // 0xc1 + 32 would be 'a' + 128
  };
  for (const auto& c : cases) EXPECT_EQ(FromChar(c.c), c.k) << int(c.c);
  EXPECT_EQ(ToChar(Undef), '?');
  EXPECT_EQ(ToChar(N0), '0');
  EXPECT_EQ(ToChar(10), '?');  // a gap in the codes
  EXPECT_EQ(ToChar(-1), '?');
  EXPECT_EQ(ToChar(1000), '?');
}

TEST(Key, EveryCharacterRoundTripsThroughItsOwnCode) {
  constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz1234567890";
  std::vector<Key> seen;
  for (char c : kChars) {
    Key k = FromChar(static_cast<uint8_t>(c));
    EXPECT_NE(k, Undef) << c;
    EXPECT_EQ(ToChar(k), static_cast<uint8_t>(c));
    for (Key other : seen) EXPECT_NE(other, k) << c << " shares a code";
    seen.push_back(k);
  }
}

}  // namespace
}  // namespace keytick::key
