#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keytick::fuzz {

// The entry functions of the fuzz targets, shared by the libFuzzer programs and the test that
// replays the seed corpus and the regression inputs. Each returns normally for any input
// that the code under test handles soundly and aborts with a message on a broken invariant;
// the sanitizers catch the rest.

// text::parseDuration and the quoting of its messages (text::QuoteStyle::Bytes).
void duration(std::string_view input);

// The weights file: input::randomCharFromWeightReader over the input, then draws from the
// generator it builds.
void weights(std::string_view input);

// The remap file: input::NewRemapFromReader over the input, then every character read
// through the source it builds.
void remap(std::string_view input);

}  // namespace keytick::fuzz
