#pragma once

#include <memory>

#include "device/output/output.hpp"

namespace keytick::output {

// Posts real key events for the held keys: key-ups for the keys pressed last, then key-downs
// for the new ones. Sends nothing during the first two seconds after it is created.
std::unique_ptr<Output> NewKeyboard();

}  // namespace keytick::output
