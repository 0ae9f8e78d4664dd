#include "main/held_keys.hpp"

namespace keytick {

void HeldKeys::apply(const std::vector<input::Button>& delta) {
  for (const auto& button : delta) state_[key::FromChar(button.Char)] = button.Down;
}

std::vector<key::Key> HeldKeys::held() const {
  std::vector<key::Key> keys;
  for (const auto& [k, down] : state_)
    if (down) keys.push_back(k);
  return keys;
}

}  // namespace keytick
