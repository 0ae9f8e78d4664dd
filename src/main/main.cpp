#include "main/main.hpp"

#include "device/input/random.hpp"
#include "device/output/writer.hpp"
#include "main/held_keys.hpp"
#include "platform/cleanup.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/file.hpp"
#include "platform/hot.hpp"
#include "text/duration.hpp"

namespace keytick {

int64_t interval() {
  int64_t ns = 50'000'000;
  if (auto text = platform::envLookup("MAIN_INTERVAL_DURATION")) {
    std::string error;
    if (!text::parseDuration(*text, &ns, &error)) platform::fatal(error);
  }
  return ns;
}

namespace {

// The tick loop over a source and a device of any type.
template <typename Reader, typename Writer>
void run(const platform::Scope& ctx, platform::Ticker& ticker, Reader& reader, Writer& writer) {
  HeldKeys state;
  // Kept for the whole loop, so that a tick's Read reuses its storage; room for more buttons than
  // a tick has but in the rarest case.
  std::vector<input::Button> buttons;
  buttons.reserve(64);
  while (ticker.wait(ctx)) {
    reader.Read(buttons);
    // A Read cut short by a stop request: nothing more is pressed; Close lifts the last keys.
    if (ctx.done()) return;
    state.apply(buttons);
    writer.Press(state.held());
  }
}

// The usual run, random letters as text lines: with the final types of both, the calls to them
// are direct, and a tick's code is drawn into this one function.
KEYTICK_HOT_FLAT void runText(const platform::Scope& ctx, platform::Ticker& ticker,
                              input::Random& reader, output::Writer& writer) {
  run(ctx, ticker, reader, writer);
}

}  // namespace

void loop(const platform::Scope& ctx, platform::Ticker& ticker, input::Input& reader,
          output::Output& writer) {
  auto* random = dynamic_cast<input::Random*>(&reader);
  auto* lines = dynamic_cast<output::Writer*>(&writer);
  if (random && lines) return runText(ctx, ticker, *random, *lines);
  run(ctx, ticker, reader, writer);
}

std::string Main(const platform::Scope& ctx) {
  std::unique_ptr<input::Input> reader;
  std::unique_ptr<output::Output> writer;
  platform::Cleanup cleanup;
  try {
    cleanup.guard([&] {
      // Registered before assembly, so that a device that fails to start still gives the
      // terminal back; at the end the reader is closed first, then the writer.
      cleanup.push([&] {
        if (writer) writer->Close();
      });
      cleanup.push([&] {
        if (reader) reader->Close();
      });
      reader = input::New(ctx);
      writer = output::New(ctx);
      platform::Ticker ticker{std::chrono::nanoseconds(interval())};
      loop(ctx, ticker, *reader, *writer);
    });
  } catch (const platform::Cancelled&) {
    // A stop request during start-up, while a file was being read: nothing is left to undo.
  }
  return ctx.err();
}

}  // namespace keytick
