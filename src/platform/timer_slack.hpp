#pragma once

namespace keytick::platform {

// Asks the kernel to wake this thread, and the threads it starts afterwards, as close to their
// deadlines as it can, instead of up to its default slack (50 us on Linux) later so that
// wake-ups can be grouped. Does nothing where the platform has no such setting; a refusal only
// leaves the default in place.
void tightenTimerSlack();

}  // namespace keytick::platform
