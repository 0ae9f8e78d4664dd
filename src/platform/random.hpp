#pragma once

#include <cstdint>
#include <random>

namespace keytick::platform {

// The process-wide pseudo-random generator. It is never destroyed, so a thread still drawing
// while the process ends is safe. It takes no lock: one thread draws from it at a time, the one
// that reads the random source (the tick loop's, or the buffered source's listener, which starts
// after the seeding), so that a given seed gives the same draws. Defined here, so that a tick's
// draw is part of the tick's own code.
// Made as the program starts, before main, and deliberately leaked: see above.
inline std::mt19937_64& randomEngine = *new std::mt19937_64{1};

inline void seedRandom(uint64_t seed) { randomEngine.seed(seed); }

// A non-negative 63-bit draw.
inline int64_t randomInt63() { return static_cast<int64_t>(randomEngine() >> 1); }

}  // namespace keytick::platform
