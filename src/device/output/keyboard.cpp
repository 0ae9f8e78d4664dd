#include "device/output/keyboard.hpp"

#include "platform/fatal.hpp"

namespace keytick::output {

std::unique_ptr<Output> NewKeyboard() {
  platform::fatal("this build of keytick has no key-event support");
}

}  // namespace keytick::output
