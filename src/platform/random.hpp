#pragma once

#include <cstdint>

namespace keytick::platform {

// The process-wide pseudo-random generator. It is never destroyed, so a thread still drawing
// while the process ends is safe.
void seedRandom(uint64_t seed);

// A non-negative 63-bit draw.
int64_t randomInt63();

}  // namespace keytick::platform
