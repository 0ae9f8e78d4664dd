#pragma once

#include <array>
#include <vector>

#include "device/input/input.hpp"
#include "device/output/key/key.hpp"

namespace keytick {

// Which keys are held: a flag for each key code, at most the 36 named keys and Undef set.
class HeldKeys {
 public:
  HeldKeys();

  // Marks each button's key as held or not, in order: a later button of a key wins.
  void apply(const std::vector<input::Button>& delta);
  // Every key marked held, in the order of their codes (the text line's order); valid until
  // the next call.
  const std::vector<key::Key>& held();

 private:
  std::array<bool, key::kCodes> down_{};
  std::vector<key::Key> held_;  // held()'s list, its storage kept from tick to tick
};

}  // namespace keytick
