#include "main/main.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace keytick {
namespace {

using namespace std::chrono_literals;
using input::Button;

// Returns one scripted list per Read; once the script is used up, the next Read ends the scope
// and returns a press, as a terminal read woken by Ctrl-C may, which must not be pressed.
class ScriptedSource : public input::Input {
 public:
  ScriptedSource(platform::Scope scope, std::deque<std::vector<Button>> script)
      : scope_(std::move(scope)), script_(std::move(script)) {}
  void Read(std::vector<Button>& buttons) override {
    if (script_.empty()) {
      scope_.cancel();
      buttons = {{'z', true}};
      return;
    }
    buttons = script_.front();
    script_.pop_front();
  }
  void Close() override { ++closed; }
  int closed = 0;

 private:
  platform::Scope scope_;
  std::deque<std::vector<Button>> script_;
};

class RecordingDevice : public output::Output {
 public:
  void Press(const std::vector<key::Key>& keys) override { presses.push_back(keys); }
  void Close() override {}
  std::vector<std::vector<key::Key>> presses;
};

TEST(Loop, HandsTheHeldKeysToTheDeviceAtEveryTickAndNothingAfterTheStop) {
  platform::Scope scope;
  ScriptedSource source(scope, {
                                   {{'k', true}},
                                   {},                           // nothing new: k stays held
                                   {{'a', true}, {'a', false}},  // pressed and released at once
                                   {{'!', true}, {'k', false}},
                                   {{'!', false}},
                               });
  RecordingDevice device;
  platform::Ticker ticker(1ms);
  loop(scope, ticker, source, device);
  using Keys = std::vector<key::Key>;
  EXPECT_EQ(device.presses, (std::vector<Keys>{{key::K}, {key::K}, {key::K}, {key::Undef}, {}}));
}

TEST(Loop, StopsAtTheNextWaitAfterCancel) {
  platform::Scope scope;
  scope.cancel();
  ScriptedSource source(scope, {{{'k', true}}});
  RecordingDevice device;
  platform::Ticker ticker(1ms);
  loop(scope, ticker, source, device);
  EXPECT_TRUE(device.presses.empty());
}

}  // namespace
}  // namespace keytick
