#include "main/held_keys.hpp"

#include <bit>

#include "platform/hot.hpp"

namespace keytick {

HeldKeys::HeldKeys() { held_.reserve(key::kCodes); }

KEYTICK_HOT void HeldKeys::apply(const std::vector<input::Button>& delta) {
  for (const auto& button : delta) {
    uint64_t bit = uint64_t{1} << key::FromChar(button.Char);
    down_ = button.Down ? down_ | bit : down_ & ~bit;
  }
}

KEYTICK_HOT const std::vector<key::Key>& HeldKeys::held() {
  // Room for every key is reserved, so this never allocates; a tick walks only the held keys.
  held_.clear();
  for (uint64_t rest = down_; rest != 0; rest &= rest - 1)
    held_.push_back(static_cast<key::Key>(std::countr_zero(rest)));
  return held_;
}

}  // namespace keytick
