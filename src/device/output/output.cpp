#include "device/output/output.hpp"

#include "device/output/keyboard.hpp"
#include "device/output/writer.hpp"
#include "platform/env.hpp"
#include "platform/key_events/guardian.hpp"

namespace keytick::output {

std::unique_ptr<Output> New(const platform::Scope& ctx) {
  if (platform::envSwitch("OUTPUT_KEYBOARD")) return NewKeyboard(ctx);
  return NewStderrWriter(ctx);
}

void GuardKeys() {
  if (platform::envSwitch("OUTPUT_KEYBOARD") && platform::layerMayKeepKeys()) {
    platform::startGuardian();
  }
}

}  // namespace keytick::output
