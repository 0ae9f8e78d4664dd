#include "device/input/input.hpp"

#include "device/input/buffered.hpp"
#include "device/input/keyboard.hpp"
#include "device/input/random.hpp"
#include "device/input/remap.hpp"
#include "device/input/weights.hpp"
#include "platform/env.hpp"

namespace keytick::input {

std::unique_ptr<Input> New(const platform::Scope& ctx) {
  // Stage 1: the generator. The weights file, when named, is read here, also when the terminal
  // source replaces the random one later.
  Generator generator = randomCharFromRange('a', 'g');
  if (auto path = platform::envFile("INPUT_RANDOM_WEIGHT_FILE")) {
    generator = randomCharFromWeightFile(*path, ctx);
  }

  // Stage 2: always built, so the process-wide generator is always seeded.
  std::unique_ptr<Input> source = NewRandom(std::move(generator));

  // A failure of a later stage closes the sources built so far, so that a terminal already
  // switched gets its mode back before the report.
  try {
    // Stage 3: the terminal replaces the random source.
    if (platform::envSwitch("INPUT_KEYBOARD")) source = NewKeyboard(ctx);

    // Stage 4: the listener thread starts here.
    if (platform::envSwitch("INPUT_BUFFERED")) source = NewBuffered(ctx, std::move(source));

    // Stage 5: the remap file.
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
