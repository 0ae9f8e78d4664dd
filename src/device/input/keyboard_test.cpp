#include "device/input/keyboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/suspend.hpp"
#include "test/read_once.hpp"

namespace keytick::input {
namespace {

using namespace std::chrono_literals;

// A keyboard source reading the far end of a pipe the test writes to.
struct PipeKeyboard {
  PipeKeyboard() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    source = newKeyboardOn(ctx, readEnd.get(), nullptr);
  }
  void type(const std::string& bytes) const {
    ASSERT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // Runs Read on another thread, as the buffered source's listener does.
  std::future<std::vector<Button>> readAsync() {
    return std::async(std::launch::async, [this] { return test::readOnce(*source); });
  }

  platform::Scope ctx;
  platform::UniqueFd readEnd, writeEnd;
  std::unique_ptr<Input> source;
};

std::vector<Button> presses(const std::string& chars) {
  std::vector<Button> buttons;
  for (char c : chars) buttons.push_back({static_cast<uint8_t>(c), true});
  return buttons;
}

TEST(Keyboard, EveryByteButNewlineIsAPress) {
  struct Case {
    const char* name;
    std::string typed;
    std::vector<std::string> reads;  // the presses of each Read, in order
  };
  const Case cases[] = {
      {"one key", "k", {"k"}},
      {"at most five bytes a read, the rest with the next", "abcdefgh", {"abcde", "fgh"}},
      {"a newline is dropped", "a\nb", {"ab"}},
      {"a read of only a newline is empty", "\n", {""}},
      {"a carriage return is a press", "\r", {"\r"}},
      {"an arrow key is one press per byte", "\x1b[A", {"\x1b[A"}},
      {"bytes above 127 stay as they are", "\xe9", {"\xe9"}},
  };
  for (const auto& c : cases) {
    PipeKeyboard keyboard;
    keyboard.type(c.typed);
    for (const auto& read : c.reads)
      EXPECT_EQ(test::readOnce(*keyboard.source), presses(read)) << c.name;
  }
}

TEST(Keyboard, EndOfInputReturnsEmptyListsAtOnce) {
  PipeKeyboard keyboard;
  keyboard.type("ab");
  keyboard.writeEnd.reset();
  EXPECT_EQ(test::readOnce(*keyboard.source), presses("ab"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::readOnce(*keyboard.source), presses(""));
}

// Without these wake-ups an interrupt went unnoticed until the next keystroke.
TEST(Keyboard, CancellationOrCloseWakesAWaitingRead) {
  for (bool cancel : {true, false}) {
    PipeKeyboard keyboard;
    auto pending = keyboard.readAsync();
    // Give the read time to block; if it has not yet, it must still return at once.
    EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);
    if (cancel) {
      keyboard.ctx.cancel();
    } else {
      keyboard.source->Close();
    }
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "cancel " << cancel;
    EXPECT_EQ(pending.get(), presses(""));
    // Typed bytes are left alone from now on; the caller's list is emptied.
    keyboard.type("k");
    std::vector<Button> buttons = presses("x");
    keyboard.source->Read(buttons);
    EXPECT_EQ(buttons, presses(""));
    keyboard.source->Close();
    keyboard.source->Close();
  }
}

// More than the source takes in ahead comes through whole and in order, five bytes a read at
// most. The pipe holds one page, which the last write fills only once the source has taken in
// all it can: it has stopped reading until Read makes room, and then reads on.
TEST(Keyboard, InputPastTheQueueComesThroughWholeFiveBytesARead) {
  PipeKeyboard keyboard;
  const size_t page = 4096;
  ASSERT_EQ(::fcntl(keyboard.writeEnd.get(), F_SETPIPE_SZ, page), static_cast<int>(page));
  std::string typed;
  for (size_t i = 0; typed.size() < kReadAheadBytes + page; ++i) typed += std::to_string(i) + ",";
  typed.resize(kReadAheadBytes + page);
  auto writer = std::async(std::launch::async, [&] {
    for (size_t at = 0; at < typed.size(); at += page) keyboard.type(typed.substr(at, page));
  });
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready) << "the source stopped reading";
  std::string read;
  std::vector<Button> buttons;
  while (read.size() < typed.size()) {
    keyboard.source->Read(buttons);
    ASSERT_GE(buttons.size(), 1u);
    ASSERT_LE(buttons.size(), 5u);
    for (const Button& b : buttons) read += static_cast<char>(b.Char);
  }
  writer.get();
  auto differ = std::mismatch(read.begin(), read.end(), typed.begin()).first - read.begin();
  EXPECT_TRUE(read == typed) << "from byte " << differ << " on";
}

// What was taken in and not handed on is dropped when keytick lets go of the terminal, as the
// terminal drops its own unread input; what is typed after comes through.
TEST(Keyboard, InputTakenInIsDroppedWhenTheTerminalIsGivenBack) {
  PipeKeyboard keyboard;
  keyboard.type("abcdefgh");
  // One write, taken in by one read: the other three wait in the source.
  EXPECT_EQ(test::readOnce(*keyboard.source), presses("abcde"));
  platform::releaseAll();
  keyboard.type("k");
  EXPECT_EQ(test::readOnce(*keyboard.source), presses("k"));
}

TEST(Keyboard, ReadErrorIsFatal) {
  platform::Scope ctx;
  platform::UniqueFd dir(::open("/", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto source = newKeyboardOn(ctx, dir.get(), nullptr);
  try {
    test::readOnce(*source);
    FAIL() << "no error";
  } catch (const platform::Fatal& failure) {
    EXPECT_STREQ(failure.what(), "read /dev/stdin: is a directory");
  }
}

}  // namespace
}  // namespace keytick::input
