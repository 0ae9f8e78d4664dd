#include "device/input/buffered.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>

#include "platform/fatal.hpp"
#include "test/read_once.hpp"

namespace keytick::input {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMs = 1'000'000;

// The state of a scripted source, shared with the test so that it outlives the wrapper.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<Button>> reads;
  bool closed = false;
  int closes = 0;
  bool failRead = false;

  void push(std::vector<Button> buttons) {
    {
      std::lock_guard guard(mutex);
      reads.push_back(std::move(buttons));
    }
    changed.notify_all();
  }
};

// Returns the pushed lists one per Read, in order; blocks while there is none, like the
// terminal source, until closed.
class ScriptedInput final : public Input {
 public:
  explicit ScriptedInput(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  void Read(std::vector<Button>& buttons) override {
    std::unique_lock lock(script_->mutex);
    script_->changed.wait(lock, [&] { return script_->closed || !script_->reads.empty(); });
    if (script_->failRead) platform::fatal("read /dev/stdin: input/output error");
    buttons.clear();
    if (script_->reads.empty()) return;
    buttons = std::move(script_->reads.front());
    script_->reads.pop_front();
  }

  void Close() override {
    {
      std::lock_guard guard(script_->mutex);
      script_->closed = true;
      ++script_->closes;
    }
    script_->changed.notify_all();
  }

 private:
  std::shared_ptr<Script> script_;
};

struct Fixture {
  Fixture()
      : script(std::make_shared<Script>()),
        buffered(ctx, std::make_unique<ScriptedInput>(script), [this] { return now.load(); }) {}

  platform::Scope ctx;
  std::shared_ptr<Script> script;
  std::atomic<int64_t> now{1'000 * kMs};
  Buffered buffered;
};

Button down(char c) { return {static_cast<uint8_t>(c), true}; }
Button up(char c) { return {static_cast<uint8_t>(c), false}; }

std::vector<Button> changes(Buffered& buffered) {
  std::vector<Button> changes;
  buffered.takeChanges(changes);
  return changes;
}

TEST(Buffered, OnePressIsReportedOnceThenReleasedAfterExpiration) {
  Fixture f;
  f.script->push({down('k')});
  EXPECT_EQ(test::readOnce(f.buffered), std::vector{down('k')});
  EXPECT_TRUE(changes(f.buffered).empty()) << "reported once";
  f.now += Buffered::expirationInterval;
  EXPECT_TRUE(changes(f.buffered).empty()) << "only strictly more than the interval expires";

  // Read waits for the release, which the clock brings.
  auto pending = std::async(std::launch::async, [&] { return test::readOnce(f.buffered); });
  EXPECT_EQ(pending.wait_for(60ms), std::future_status::timeout);
  f.now += 1;
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::vector{up('k')});
  EXPECT_TRUE(changes(f.buffered).empty()) << "released once";
}

// Key repeat: each new press re-arms a reported one without a release in between.
TEST(Buffered, RepeatedPressesKeepTheKeyHeld) {
  Fixture f;
  f.script->push({down('k')});
  EXPECT_EQ(test::readOnce(f.buffered), std::vector{down('k')});
  f.now += 60 * kMs;
  f.script->push({down('k')});
  EXPECT_EQ(test::readOnce(f.buffered), std::vector{down('k')});
  f.now += 90 * kMs;  // 150 ms after the first press, 90 after the latest
  EXPECT_TRUE(changes(f.buffered).empty());
  f.now += 11 * kMs;
  EXPECT_EQ(changes(f.buffered), std::vector{up('k')});
}

// The random source releases on its own; those releases must not cut a press short.
TEST(Buffered, ReleasesOfTheSourceAreIgnored) {
  Fixture f;
  f.script->push({up('a')});
  f.script->push({down('b')});  // read after the release, so the release has been seen
  EXPECT_EQ(test::readOnce(f.buffered), std::vector{down('b')});
  f.script->push({up('b'), down('c')});
  EXPECT_EQ(test::readOnce(f.buffered), std::vector{down('c')});
  f.now += 101 * kMs;
  EXPECT_EQ(changes(f.buffered), (std::vector{up('b'), up('c')}));
}

TEST(Buffered, SeveralCharactersDueInOnePassComeInOneList) {
  Fixture f;
  f.script->push({down('c'), down('a'), down('b'), down('a')});
  auto pressed = test::readOnce(f.buffered);
  std::sort(pressed.begin(), pressed.end(), [](Button x, Button y) { return x.Char < y.Char; });
  EXPECT_EQ(pressed, (std::vector{down('a'), down('b'), down('c')}));
  f.now += 101 * kMs;
  EXPECT_EQ(changes(f.buffered).size(), 3u);
}

TEST(Buffered, OnlyReleasesKeepReadWaitingUntilCancelled) {
  Fixture f;
  f.script->push({up('a'), up('b')});
  auto pending = std::async(std::launch::async, [&] { return test::readOnce(f.buffered); });
  EXPECT_EQ(pending.wait_for(60ms), std::future_status::timeout);
  f.ctx.cancel();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(pending.get().empty());
  // The caller's list is emptied too, not left as it was.
  std::vector<Button> buttons{down('x')};
  f.buffered.Read(buttons);
  EXPECT_TRUE(buttons.empty()) << "at once, once done";
}

// The listener is blocked inside the source's Read; Close must wake and join it.
TEST(Buffered, CloseClosesTheSourceOnceAndEndsTheListener) {
  Fixture f;
  f.buffered.Close();
  f.buffered.Close();
  EXPECT_EQ(f.script->closes, 1);
  EXPECT_TRUE(test::readOnce(f.buffered).empty());
}

TEST(Buffered, DestroyingWithoutCloseClosesTheSource) {
  auto script = std::make_shared<Script>();
  {
    platform::Scope ctx;
    Buffered buffered(ctx, std::make_unique<ScriptedInput>(script), [] { return int64_t{1}; });
  }
  EXPECT_EQ(script->closes, 1);
}

TEST(BufferedDeathTest, FatalErrorOnTheListenerEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Fixture f;
        f.script->failRead = true;
        f.script->push({});
        // Only the listener can end this wait.
        f.ctx.wait();
      },
      testing::ExitedWithCode(2), "^panic: read /dev/stdin: input/output error\n$");
}

}  // namespace
}  // namespace keytick::input
