#include "device/output/keyboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/suspend.hpp"

namespace keytick::output {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// Writes each event, flush and sleep to one log, so the order among them shows.
class RecordingKeyEvents final : public platform::KeyEvents {
 public:
  explicit RecordingKeyEvents(Log* log) : log_(log) {}
  void post(int64_t code, bool down) override {
    log_->push_back((down ? "down " : "up ") + std::to_string(code));
  }
  void flush() override { log_->push_back("flush"); }

 private:
  Log* log_;
};

// Time stands still until the device sleeps; a sleep moves it on at once.
struct FakeClock {
  KeyboardClock::TimePoint now{};  // the device is created at 0
  Log* log;

  KeyboardClock clock() {
    return {[this] { return now; },
            [this](KeyboardClock::TimePoint t) {
              log->push_back("sleep until " +
                             std::to_string((t - KeyboardClock::TimePoint{}) / 1ms) + "ms");
              now = t;
            }};
  }
};

// One call on the device, made at a time since its creation.
struct Step {
  std::chrono::milliseconds at;
  enum { Press, Close } call;
  std::vector<key::Key> keys;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  Log want;
};

const Case kCases[] = {
    {"HeldKThenKAndA",
     {{50ms, Step::Press, {key::K}}, {2050ms, Step::Press, {key::K, key::A}}},
     {"sleep until 2000ms", "down 40", "flush", "up 40", "down 40", "down 0", "flush"}},
    // The key set stays when a tick holds nothing, so the keys are lifted again and again.
    {"HeldKThenNothingTwice",
     {{50ms, Step::Press, {key::K}}, {2050ms, Step::Press, {}}, {2100ms, Step::Press, {}}},
     {"sleep until 2000ms", "down 40", "flush", "up 40", "flush", "up 40", "flush"}},
    {"CloseAfterNothingLiftsTheLastKeysAgain",
     {{2000ms, Step::Press, {key::K, key::A}},
      {2050ms, Step::Press, {}},
      {2100ms, Step::Close, {}}},
     {"down 40", "down 0", "flush", "up 40", "up 0", "flush", "up 40", "up 0", "flush"}},
    // An interrupt half a second after start: Close still waits for the two-second mark.
    {"CloseDuringHoldOffWaitsAndLiftsNothing",
     {{500ms, Step::Close, {}}},
     {"sleep until 2000ms", "flush"}},
    {"CloseLiftsTheKeysInTheirOrder",
     {{2500ms, Step::Press, {key::Undef, key::A, key::N1}}, {2550ms, Step::Close, {}}},
     {"down 44", "down 0", "down 18", "flush", "up 44", "up 0", "up 18", "flush"}},
    // The hold-off counts from creation, not from the first Press; after it nothing sleeps.
    {"NoSleepOnceHoldOffIsOver",
     {{2001ms, Step::Press, {key::B}}, {2002ms, Step::Press, {key::B}}},
     {"down 11", "flush", "up 11", "down 11", "flush"}},
    {"FirstPressHoldingNothingSendsNothing",
     {{50ms, Step::Press, {}}, {2050ms, Step::Press, {key::G}}},
     {"sleep until 2000ms", "flush", "down 5", "flush"}},
    // A character without a key of its own is held as Undef, the slash key on a keyboard.
    {"CharacterWithoutKeyIsCode44",
     {{2000ms, Step::Press, {key::FromChar('!')}}},
     {"down 44", "flush"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyboardTest : public testing::TestWithParam<Case> {};

TEST_P(KeyboardTest, PostsEventsInOrder) {
  const Case& c = GetParam();
  Log log;
  FakeClock fake{{}, &log};
  auto device = NewKeyboard(std::make_unique<RecordingKeyEvents>(&log), fake.clock());
  for (const Step& step : c.steps) {
    // A step never goes back in time, even when the device slept past it.
    fake.now = std::max(fake.now, KeyboardClock::TimePoint{} + step.at);
    if (step.call == Step::Press) {
      device->Press(step.keys);
    } else {
      device->Close();
    }
  }
  EXPECT_EQ(log, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyboardTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The hold-off runs from the creation time on the clock, whatever that time is.
TEST(Keyboard, HoldOffCountsFromCreation) {
  Log log;
  FakeClock fake{KeyboardClock::TimePoint{} + 7s, &log};
  auto device = NewKeyboard(std::make_unique<RecordingKeyEvents>(&log), fake.clock());
  fake.now += 1500ms;
  device->Press({key::K});
  EXPECT_EQ(log, (Log{"sleep until 9000ms", "down 40", "flush"}));
}

// Ctrl-Z lifts the keys; once keytick continues, the next tick presses again, unless a stop
// request came while it was stopped (kill %1): then nothing more goes down, and Close lifts
// the last keys once more.
TEST(Keyboard, NothingIsPressedAfterASuspensionThatEndsKeytick) {
  struct {
    bool stopRequested;
    Log want;
  } cases[] = {
      {false, {"down 40", "flush", "up 40", "flush", "up 40", "down 0", "flush", "up 0", "flush"}},
      {true, {"down 40", "flush", "up 40", "flush", "up 40", "flush"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopRequested ? "a stop request" : "none");
    Log log;
    FakeClock fake{{}, &log};
    auto device = NewKeyboard(std::make_unique<RecordingKeyEvents>(&log), fake.clock());
    fake.now += 2s;  // past the hold-off
    device->Press({key::K});
    platform::Suspension{[] {}, [] { return true; }, [&] { return c.stopRequested; }}.run();
    device->Press({key::A});
    device->Close();
    EXPECT_EQ(log, c.want);
  }
}

}  // namespace
}  // namespace keytick::output
