#include "device/input/input.hpp"

#include "device/input/buffered.hpp"
#include "device/input/keyboard.hpp"
#include "device/input/random.hpp"
#include "device/input/remap.hpp"
#include "device/input/weights.hpp"
#include "platform/env.hpp"

namespace keytick::input {

std::unique_ptr<Input> New(const platform::Scope& ctx) {
  // The generator: letters a to g, or the weights file's. The file, when named, is read here,
  // also when the terminal source replaces the random one below.
  Generator generator = randomCharFromRange('a', 'g');
  if (auto path = platform::envFile("INPUT_RANDOM_WEIGHT_FILE")) {
    generator = randomCharFromWeightFile(*path, ctx);
  }

  // The random source, always built, so that the process-wide generator is always seeded.
  std::unique_ptr<Input> source = NewRandom(std::move(generator));

  // A failure from here on closes the sources built so far, so that a terminal already
  // switched gets its mode back before the report.
  try {
    // The terminal replaces the random source.
    if (platform::envSwitch("INPUT_KEYBOARD")) source = NewKeyboard(ctx);

    // The buffered source wraps it; its listener thread starts here.
    if (platform::envSwitch("INPUT_BUFFERED")) source = NewBuffered(ctx, std::move(source));

    // The remap file's table applies to whatever the chain yields.
    if (auto path = platform::envFile("INPUT_REMAP_FILE")) {
      source = NewRemapFromFile(std::move(source), *path, ctx);
    }
    return source;
  } catch (...) {
    // A failure here replaces the first one, as in every other clean-up.
    if (source) source->Close();
    throw;
  }
}

}  // namespace keytick::input
