#pragma once

#include <string>

#include "device/input/input.hpp"
#include "device/output/output.hpp"
#include "platform/scope.hpp"
#include "platform/ticker.hpp"

namespace keytick {

// Assembles the source chain and the output device from the environment and runs the tick
// loop until ctx is cancelled; then closes both and returns ctx.err(). A stop request while a
// file is being read ends it too.
std::string Main(const platform::Scope& ctx);

// The tick loop: at each tick, reads reader, folds the buttons into the held-key table and
// hands the held keys to writer. Returns once ctx is done, without pressing what the last
// Read returned when ctx ended during it.
void loop(const platform::Scope& ctx, platform::Ticker& ticker, input::Input& reader,
          output::Output& writer);

// The tick period: 50 ms, or MAIN_INTERVAL_DURATION when it is set (fatal when unparsable).
int64_t interval();

}  // namespace keytick
