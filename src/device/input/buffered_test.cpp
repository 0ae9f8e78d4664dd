#include "device/input/buffered.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>

#include "platform/fatal.hpp"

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

  std::vector<Button> Read() override {
    std::unique_lock lock(script_->mutex);
    script_->changed.wait(lock, [&] { return script_->closed || !script_->reads.empty(); });
    if (script_->failRead) platform::fatal("read /dev/stdin: input/output error");
    if (script_->reads.empty()) return {};
    auto buttons = std::move(script_->reads.front());
    script_->reads.pop_front();
    return buttons;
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

TEST(Buffered, OnePressIsReportedOnceThenReleasedAfterExpiration) {
  Fixture f;
  f.script->push({down('k')});
  EXPECT_EQ(f.buffered.Read(), std::vector{down('k')});
  EXPECT_TRUE(f.buffered.takeChanges().empty()) << "reported once";
  f.now += Buffered::expirationInterval;
  EXPECT_TRUE(f.buffered.takeChanges().empty()) << "only strictly more than the interval expires";

  // Read waits for the release, which the clock brings.
  auto pending = std::async(std::launch::async, [&] { return f.buffered.Read(); });
  EXPECT_EQ(pending.wait_for(60ms), std::future_status::timeout);
  f.now += 1;
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::vector{up('k')});
  EXPECT_TRUE(f.buffered.takeChanges().empty()) << "released once";
}

// Key repeat: each new press re-arms a reported one without a release in between.
TEST(Buffered, RepeatedPressesKeepTheKeyHeld) {
  Fixture f;
  f.script->push({down('k')});
  EXPECT_EQ(f.buffered.Read(), std::vector{down('k')});
  f.now += 60 * kMs;
  f.script->push({down('k')});
  EXPECT_EQ(f.buffered.Read(), std::vector{down('k')});
  f.now += 90 * kMs;  // 150 ms after the first press, 90 after the latest
  EXPECT_TRUE(f.buffered.takeChanges().empty());
  f.now += 11 * kMs;
  EXPECT_EQ(f.buffered.takeChanges(), std::vector{up('k')});
}

// The random source releases on its own; those releases must not cut a press short.
TEST(Buffered, ReleasesOfTheSourceAreIgnored) {
  Fixture f;
  f.script->push({up('a')});
  f.script->push({down('b')});  // read after the release, so the release has been seen
  EXPECT_EQ(f.buffered.Read(), std::vector{down('b')});
  f.script->push({up('b'), down('c')});
  EXPECT_EQ(f.buffered.Read(), std::vector{down('c')});
  f.now += 101 * kMs;
  EXPECT_EQ(f.buffered.takeChanges(), (std::vector{up('b'), up('c')}));
}

TEST(Buffered, SeveralCharactersDueInOnePassComeInOneList) {
  Fixture f;
  f.script->push({down('c'), down('a'), down('b'), down('a')});
  auto pressed = f.buffered.Read();
  std::sort(pressed.begin(), pressed.end(), [](Button x, Button y) { return x.Char < y.Char; });
  EXPECT_EQ(pressed, (std::vector{down('a'), down('b'), down('c')}));
  f.now += 101 * kMs;
  EXPECT_EQ(f.buffered.takeChanges().size(), 3u);
}

TEST(Buffered, OnlyReleasesKeepReadWaitingUntilCancelled) {
  Fixture f;
  f.script->push({up('a'), up('b')});
  auto pending = std::async(std::launch::async, [&] { return f.buffered.Read(); });
  EXPECT_EQ(pending.wait_for(60ms), std::future_status::timeout);
  f.ctx.cancel();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(pending.get().empty());
  EXPECT_TRUE(f.buffered.Read().empty()) << "at once, once done";
}

// The listener is blocked inside the source's Read; Close must wake and join it.
TEST(Buffered, CloseClosesTheSourceOnceAndEndsTheListener) {
  Fixture f;
  f.buffered.Close();
  f.buffered.Close();
  EXPECT_EQ(f.script->closes, 1);
  EXPECT_TRUE(f.buffered.Read().empty());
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
