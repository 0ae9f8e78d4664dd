#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "device/input/input.hpp"
#include "platform/scope.hpp"

namespace keytick::input {

// The generator of the weights file at path, read as platform::readFile does (Cancelled when
// ctx ends meanwhile); fatal when it cannot be read ("open PATH: ...", "read PATH: ...") or for
// any fault of randomCharFromWeightReader.
Generator randomCharFromWeightFile(const std::string& path, const platform::Scope& ctx = {});

// The generator of a YAML mapping of one-byte keys to weights. Fatal with the YAML reader's
// message, "EOF" when bytes hold no document, or "keys must be 1 character but got KEY" (every
// key is examined before any weight); then as randomCharFromWeights.
Generator randomCharFromWeightReader(std::string_view bytes);

// Yields each character of weights with the probability weight / total, drawing from the
// process-wide generator. Fatal for a negative weight, a total past the signed 64-bit range, or a
// total of 0.
Generator randomCharFromWeights(const std::map<uint8_t, int64_t>& weights);

}  // namespace keytick::input
