#pragma once

#include <map>
#include <vector>

#include "device/input/input.hpp"
#include "device/output/key/key.hpp"

namespace keytick {

// Which keys are held. Entries are written, never removed; at most the 36 named keys and Undef.
class HeldKeys {
 public:
  // Marks each button's key as held or not, in order: a later button of a key wins.
  void apply(const std::vector<input::Button>& delta);
  // Every key marked held.
  std::vector<key::Key> held() const;

 private:
  std::map<key::Key, bool> state_;
};

}  // namespace keytick
