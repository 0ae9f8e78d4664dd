#pragma once

#include <vector>

#include "device/input/input.hpp"

namespace keytick::test {

// What one Read of source gives, in a list of its own.
inline std::vector<input::Button> readOnce(input::Input& source) {
  std::vector<input::Button> buttons;
  source.Read(buttons);
  return buttons;
}

}  // namespace keytick::test
