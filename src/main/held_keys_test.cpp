#include "main/held_keys.hpp"

#include <gtest/gtest.h>

namespace keytick {
namespace {

using input::Button;

TEST(HeldKeys, LaterButtonOfAKeyWins) {
  struct Case {
    const char* name;
    std::vector<Button> delta;
    std::vector<key::Key> held;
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
    EXPECT_EQ(state.held(), c.held) << c.name;
  }
}

TEST(HeldKeys, KeepsKeysAcrossPasses) {
  HeldKeys state;
  state.apply({{'a', true}});
  state.apply({{'b', true}});
  state.apply({});
  EXPECT_EQ(state.held(), (std::vector<key::Key>{key::A, key::B}));
  state.apply({{'a', false}});
  EXPECT_EQ(state.held(), std::vector<key::Key>{key::B});
}

}  // namespace
}  // namespace keytick
