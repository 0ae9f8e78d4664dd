/*
 * Rewrites the character of each button a wrapped source yields through a 256-entry table, leaving
 * Down as it is. The table is complete before the wrapper is built, so a Read parses nothing. The
 * file variant only fetches the bytes and hands them to the in-memory one.
 */
#include "device/input/remap.hpp"

#include <array>
#include <numeric>
#include <optional>

#include "platform/fatal.hpp"
#include "platform/file.hpp"
#include "text/yaml.hpp"

namespace keytick::input {
namespace {

class Remap final : public Input {
 public:
  Remap(std::unique_ptr<Input> input, const std::array<uint8_t, 256>& m)
      : input_(std::move(input)), m_(m) {}

  void Read(std::vector<Button>& buttons) override {
    input_->Read(buttons);
    for (Button& button : buttons) button.Char = m_[button.Char];
  }

  void Close() override { input_->Close(); }

 private:
  std::unique_ptr<Input> input_;
  std::array<uint8_t, 256> m_;  // every character to its replacement, itself when it has none
};

}  // namespace

std::unique_ptr<Input> NewRemapFromFile(std::unique_ptr<Input>&& input, const std::string& path,
                                        const platform::Scope& ctx) {
  return NewRemapFromReader(std::move(input), platform::readFile(ctx, path));
}

std::unique_ptr<Input> NewRemapFromReader(std::unique_ptr<Input>&& input, std::string_view bytes) {
  std::optional<text::YamlTexts> entries;
  try {
    entries = text::readYamlTexts(bytes);
  } catch (const text::YamlError& error) {
    platform::fatal(error.what());  // the reader's message, reported as keytick's own
  }
  std::array<uint8_t, 256> m;
  // Starts as the identity, so a character without an entry maps to itself.
  std::iota(m.begin(), m.end(), 0);
  if (entries) {
    for (const auto& [from, to] : *entries) {
      // Sizes count bytes: a UTF-8 "é" has two and is refused, as is an empty text.
      if (from.size() != 1 || to.size() != 1) platform::fatal("remap must be char:char");
      m[static_cast<uint8_t>(from[0])] = static_cast<uint8_t>(to[0]);
    }
  }
  // The caller's pointer is emptied only here, after all the checks.
  return std::make_unique<Remap>(std::move(input), m);
}

}  // namespace keytick::input
