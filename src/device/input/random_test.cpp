#include "device/input/random.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/random.hpp"
#include "test/read_once.hpp"

namespace keytick::input {
namespace {

Generator script(std::vector<uint8_t> chars) {
  return [chars = std::move(chars), i = size_t{0}]() mutable { return chars[i++ % chars.size()]; };
}

TEST(Random, PressesOneCharacterWhenNothingIsHeld) {
  auto source = NewRandom(script({'c'}));
  EXPECT_EQ(test::readOnce(*source), (std::vector<Button>{{'c', true}}));
}

TEST(Random, ReleasesEverythingHeldAtOnceInOrder) {
  auto source = NewRandom(script({'c', 'a', 'c'}));
  platform::seedRandom(12345);
  std::vector<Button> pressed;
  // Every call either presses one more character or releases all of them.
  for (int i = 0; i < 1000; ++i) {
    auto got = test::readOnce(*source);
    ASSERT_FALSE(got.empty());
    if (got.size() == 1 && got[0].Down) {
      pressed.push_back(got[0]);
      continue;
    }
    ASSERT_FALSE(pressed.empty()) << "a release with nothing held";
    ASSERT_EQ(got.size(), pressed.size());
    for (size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], (Button{pressed[j].Char, false}));
    pressed.clear();
  }
}

TEST(Random, ReleasesCACTogether) {
  const std::vector<Button> released{{'c', false}, {'a', false}, {'c', false}};
  // Whether a call releases is drawn at random: retry until three presses come first.
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto source = NewRandom(script({'c', 'a', 'c', 'x'}));
    std::vector<Button> got;
    int presses = 0;
    while ((got = test::readOnce(*source)).size() == 1 && got[0].Down) ++presses;
    if (presses != 3) continue;
    EXPECT_EQ(got, released);
    return;
  }
  FAIL() << "three presses in a row never came";
}

TEST(Random, RangeYieldsEveryLetterOfTheRangeOnly) {
  auto generator = randomCharFromRange('a', 'g');
  std::map<uint8_t, int> counts;
  for (int i = 0; i < 7000; ++i) counts[generator()]++;
  ASSERT_EQ(counts.size(), 7u);
  for (auto [c, n] : counts) {
    EXPECT_GE(c, 'a');
    EXPECT_LE(c, 'g');
    EXPECT_GT(n, 800) << c;  // 1000 expected
    EXPECT_LT(n, 1200) << c;
  }
}

TEST(Random, RangeWrapsInEightBits) {
  // From 250 to 3: six values 250..255, 0..3 wrapping around.
  auto generator = randomCharFromRange(250, 3);
  std::set<uint8_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(generator());
  EXPECT_EQ(seen, (std::set<uint8_t>{250, 251, 252, 253, 254, 255, 0, 1, 2, 3}));
  // The whole byte range (n wraps to 0) must not divide by zero.
  auto all = randomCharFromRange(0, 255);
  for (int i = 0; i < 100; ++i) all();
}

}  // namespace
}  // namespace keytick::input
