#pragma once

#include <memory>

#include "device/input/input.hpp"

namespace keytick::input {

// Seeds the process-wide generator and returns a source that presses generator() characters
// and, on even draws, releases all it holds at once. The seed is INPUT_RANDOM_SEED when it is
// set and not empty, a decimal number from 0 to 2^64 - 1 (anything else is fatal), else the
// Unix time in nanoseconds.
std::unique_ptr<Input> NewRandom(Generator generator);

// start + (draw mod n), n = stop - start + 1, both in 8-bit unsigned arithmetic.
Generator randomCharFromRange(uint8_t start, uint8_t stop);

}  // namespace keytick::input
