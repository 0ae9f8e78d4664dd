#include "device/input/input.hpp"

#include "device/input/random.hpp"
#include "device/input/remap.hpp"
#include "device/input/weights.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace keytick::input {

std::unique_ptr<Input> New(const platform::Scope& ctx) {
  (void)ctx;
  Generator generator = randomCharFromRange('a', 'g');
  // Read even when the terminal replaces the random source, so a bad file is always reported.
  if (auto path = platform::envFile("INPUT_RANDOM_WEIGHT_FILE")) {
    generator = randomCharFromWeightFile(*path);
  }
  std::unique_ptr<Input> source = NewRandom(std::move(generator));

  // A failure of a later stage closes the sources built so far, so that a terminal already
  // switched gets its mode back before the report.
  try {
    if (auto path = platform::envFile("INPUT_REMAP_FILE")) {
      source = NewRemapFromFile(std::move(source), *path);
    }
    return source;
  } catch (const platform::Fatal&) {
    try {
      source->Close();
    } catch (const platform::Fatal&) {
    }
    throw;
  }
}

}  // namespace keytick::input
