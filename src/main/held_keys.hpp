#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "device/input/input.hpp"
#include "device/output/key/key.hpp"

namespace keytick {

// Which keys are held: a bit for each key code, at most the 36 named keys and Undef set.
class HeldKeys {
 public:
  HeldKeys();

  // Marks each button's key as held or not, in order: a later button of a key wins.
  void apply(const std::vector<input::Button>& delta) {
    for (const auto& button : delta) {
      uint64_t bit = uint64_t{1} << key::FromChar(button.Char);
      down_ = button.Down ? down_ | bit : down_ & ~bit;
    }
  }
  // Every key marked held, in the order of their codes (the text line's order); valid until
  // the next call.
  const std::vector<key::Key>& held() {
    // Room for every key is reserved, so this never allocates; a tick walks only the held keys.
    held_.clear();
    for (uint64_t rest = down_; rest != 0; rest &= rest - 1)
      held_.push_back(static_cast<key::Key>(std::countr_zero(rest)));
    return held_;
  }

 private:
  static_assert(key::kCodes <= 64, "a key's flag is a bit of one word");
  uint64_t down_ = 0;           // bit k: key code k is held
  std::vector<key::Key> held_;  // held()'s list, its storage kept from tick to tick
};

}  // namespace keytick
