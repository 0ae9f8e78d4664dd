#include "main/held_keys.hpp"

#include <gtest/gtest.h>

#include <set>

namespace keytick {
namespace {

using input::Button;
using Keys = std::set<key::Key>;

// The order of the held keys is no part of the table's contract.
Keys asSet(const std::vector<key::Key>& keys) { return {keys.begin(), keys.end()}; }

TEST(HeldKeys, LaterButtonOfAKeyWins) {
  struct Case {
    const char* name;
    std::vector<Button> delta;
    Keys held;
  };
  const Case cases[] = {
      {"press then release in one list ends released", {{'k', true}, {'k', false}}, {}},
      {"release then press ends held", {{'k', false}, {'k', true}}, {key::K}},
      {"a character without a key is held as Undef", {{'!', true}}, {key::Undef}},
      {"upper and lower case share one key", {{'Q', true}, {'q', false}}, {}},
  };
  for (const auto& c : cases) {
    HeldKeys state;
    state.apply(c.delta);
    EXPECT_EQ(asSet(state.held()), c.held) << c.name;
  }
}

TEST(HeldKeys, KeepsKeysAcrossPasses) {
  HeldKeys state;
  state.apply({{'a', true}});
  state.apply({{'b', true}});
  state.apply({});
  EXPECT_EQ(asSet(state.held()), (Keys{key::A, key::B}));
  state.apply({{'a', false}});
  EXPECT_EQ(asSet(state.held()), Keys{key::B});
}

TEST(HeldKeys, EveryCharacterPressedHoldsEachKeyOnce) {
  std::vector<Button> all;
  Keys keys;
  for (int c = 0; c < 256; ++c) {
    all.push_back({static_cast<uint8_t>(c), true});
    keys.insert(key::FromChar(static_cast<uint8_t>(c)));
  }
  HeldKeys state;
  state.apply(all);
  ASSERT_EQ(keys.size(), 37u);  // the 36 named keys and Undef
  EXPECT_EQ(state.held().size(), keys.size()) << "each key once";
  EXPECT_EQ(asSet(state.held()), keys);
  for (Button& b : all) b.Down = false;
  state.apply(all);
  EXPECT_TRUE(state.held().empty());
}

}  // namespace
}  // namespace keytick
