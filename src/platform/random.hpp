#pragma once

#include <cstdint>

namespace keytick::platform {

// The process-wide pseudo-random generator. It is never destroyed, so a thread still drawing
// while the process ends is safe. It takes no lock: one thread draws from it at a time, the one
// that reads the random source (the tick loop's, or the buffered source's listener, which starts
// after the seeding), so that a given seed gives the same draws.
void seedRandom(uint64_t seed);

// A non-negative 63-bit draw.
int64_t randomInt63();

}  // namespace keytick::platform
