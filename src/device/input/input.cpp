#include "device/input/input.hpp"

#include "device/input/random.hpp"
#include "platform/fatal.hpp"

namespace keytick::input {

std::unique_ptr<Input> New(const platform::Scope& ctx) {
  (void)ctx;
  Generator generator = randomCharFromRange('a', 'g');
  std::unique_ptr<Input> source = NewRandom(std::move(generator));

  // A failure of a later stage closes the sources built so far, so that a terminal already
  // switched gets its mode back before the report.
  try {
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
