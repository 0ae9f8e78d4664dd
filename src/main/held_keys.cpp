#include "main/held_keys.hpp"

namespace keytick {

HeldKeys::HeldKeys() { held_.reserve(key::kCodes); }

void HeldKeys::apply(const std::vector<input::Button>& delta) {
  for (const auto& button : delta)
    down_[static_cast<size_t>(key::FromChar(button.Char))] = button.Down;
}

const std::vector<key::Key>& HeldKeys::held() {
  held_.clear();
  for (size_t k = 0; k < down_.size(); ++k)
    if (down_[k]) held_.push_back(static_cast<key::Key>(k));
  return held_;
}

}  // namespace keytick
