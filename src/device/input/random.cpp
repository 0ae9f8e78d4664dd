#include "device/input/random.hpp"

#include <chrono>

#include "platform/random.hpp"

namespace keytick::input {
namespace {

class Random final : public Input {
 public:
  explicit Random(Generator generator) : generator_(std::move(generator)) {}

  std::vector<Button> Read() override {
    if (!down_.empty() && platform::randomInt63() % 2 == 0) {
      std::vector<Button> released = std::move(down_);
      down_.clear();
      for (auto& button : released) button.Down = false;
      return released;
    }
    Button pressed{generator_(), true};
    down_.push_back(pressed);
    return {pressed};
  }

  void Close() override {}

 private:
  Generator generator_;
  std::vector<Button> down_;  // pressed and not yet released, in order of pressing
};

}  // namespace

std::unique_ptr<Input> NewRandom(Generator generator) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  platform::seedRandom(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return std::make_unique<Random>(std::move(generator));
}

Generator randomCharFromRange(uint8_t start, uint8_t stop) {
  auto n = static_cast<uint8_t>(stop - start + 1);
  return [start, n] {
    // n == 0 (the whole byte range) would divide by zero; every byte is then equally likely.
    auto r = static_cast<uint64_t>(platform::randomInt63());
    auto offset = n == 0 ? static_cast<uint8_t>(r) : static_cast<uint8_t>(r % n);
    return static_cast<uint8_t>(start + offset);
  };
}

}  // namespace keytick::input
