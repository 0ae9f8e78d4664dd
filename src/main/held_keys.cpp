#include "main/held_keys.hpp"

namespace keytick {

HeldKeys::HeldKeys() { held_.reserve(key::kCodes); }

}  // namespace keytick
