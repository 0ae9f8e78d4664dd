#pragma once

#include <memory>

#include "device/input/input.hpp"

namespace keytick::input {

// Seeds the process-wide generator with the Unix time in nanoseconds and returns a source that
// presses generator() characters and, on even draws, releases all it holds at once.
std::unique_ptr<Input> NewRandom(Generator generator);

// start + (draw mod n), n = stop - start + 1, both in 8-bit unsigned arithmetic.
Generator randomCharFromRange(uint8_t start, uint8_t stop);

}  // namespace keytick::input
