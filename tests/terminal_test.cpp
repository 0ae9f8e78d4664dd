#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace keytick::test {
namespace {

bool switched(const termios& mode) { return (mode.c_lflag & (ICANON | ECHO)) == 0; }

// Nothing on the test's side signals that keytick has switched its terminal, so the mode is
// looked at every few milliseconds until it has.
bool waitForSwitch(const Program& keytick, Clock::duration timeout = 5s) {
  auto deadline = Clock::now() + timeout;
  while (!switched(keytick.mode())) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The mode a new pseudo-terminal starts with.
termios defaultMode() {
  int master, slave;
  termios mode{};
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    ::tcgetattr(slave, &mode);
    ::close(slave);
    ::close(master);
  }
  return mode;
}

void expectSameMode(const termios& want, const termios& got) {
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(got.c_cc[i], want.c_cc[i]) << "c_cc[" << i << "]";
  EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
  EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
}

// Polling every 20 ms stays far below 2% of one core (10% with sanitizers, on a loaded
// machine); busy waiting would take most of it.
void expectLittleProcessorTime(const ProcessorShare& share) {
  double percent = share.now() * 100;
  testing::Test::RecordProperty("cpu_share_percent", std::to_string(percent));
  EXPECT_LT(percent, kSanitized ? 10.0 : 2.0) << "processor share in percent";
}

// Types one key into a buffered keytick: the next line holds `held`, the one after nothing.
// Returns the time from the keystroke to the line of its release.
Clock::duration typeOnce(Program& keytick, const std::string& typed, const std::string& held) {
  auto at = Clock::now();
  keytick.type(typed);
  auto pressed = keytick.line();
  auto released = pressed ? keytick.line() : std::nullopt;
  if (!pressed || !released) {
    ADD_FAILURE() << "no line after typing " << typed;
    return {};
  }
  EXPECT_EQ(pressed->text, held);
  EXPECT_EQ(released->text, "");
  return released->at - at;
}

// Ctrl-C typed into the terminal stops keytick at once, in order, and gives the terminal back.
void expectCtrlCStops(Program& keytick) {
  auto typed = Clock::now();
  keytick.type("\x03");
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_LT(Clock::now() - typed, 1s) << "Ctrl-C needs no further keystroke";
  EXPECT_TRUE(keytick.rest().ends_with(" shutdown\n"));
  expectSameMode(keytick.initialMode(), keytick.mode());
}

TEST(TerminalProgram, TypedKeysStayHeldWithoutEchoUntilCtrlC) {
  Program keytick({"INPUT_KEYBOARD=true"}, Terminal::Pseudo);
  ASSERT_TRUE(waitForSwitch(keytick));
  termios running = keytick.mode();
  const termios& before = keytick.initialMode();
  EXPECT_EQ(running.c_lflag, before.c_lflag & ~tcflag_t{ICANON | ECHO}) << "ISIG kept";
  EXPECT_EQ(running.c_cc[VMIN], 1);
  EXPECT_EQ(running.c_cc[VTIME], 0);
  EXPECT_EQ(running.c_iflag, before.c_iflag);

  // Each read gives one line; nothing this source reports is ever released.
  const std::pair<const char*, const char*> steps[] = {{"k", "k"}, {"a", "ak"}, {"\n", "ak"}};
  for (auto [typed, line] : steps) {
    keytick.type(typed);
    auto l = keytick.line();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->text, line);
  }
  pollfd echo{keytick.master(), POLLIN, 0};
  EXPECT_EQ(::poll(&echo, 1, 0), 0) << "typed keys are not echoed";
  // In the terminal source's Read, where an interrupt goes unnoticed until the next keystroke
  // unless the read wakes up for it.
  ASSERT_TRUE(keytick.waitUntilInSelect());
  expectCtrlCStops(keytick);
}

TEST(TerminalProgram, BytesBecomePresses) {
  // Without the terminal's translation of carriage returns into newlines, so that byte 13
  // reaches keytick as it is.
  termios raw = defaultMode();
  raw.c_iflag &= ~tcflag_t{ICRNL};
  struct Case {
    const char* name;
    std::string typed;
    std::string held;  // the line once every byte is read
    size_t reads;      // at least so many lines until then
  };
  const Case cases[] = {
      {"a carriage return is a press (of Undef)", "\r", "?", 1},
      {"a newline is not", "\nk", "k", 1},
      // ESC and [ both have no key of their own.
      {"an arrow key is one press per byte", "\x1b[A", "a?", 1},
      {"at most five bytes a read", "abcdefgh", "adfhgcbe", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program keytick({"INPUT_KEYBOARD=true"}, Terminal::Pseudo, &raw);
    ASSERT_TRUE(waitForSwitch(keytick));
    keytick.type(c.typed);
    size_t reads = 0;
    std::optional<Line> l;
    do {
      l = keytick.line();
      ASSERT_TRUE(l);
      ++reads;
      for (char held : l->text) EXPECT_NE(c.held.find(held), std::string::npos) << l->text;
      EXPECT_LE(l->text.size(), 5u * reads);
    } while (l->text != c.held);
    EXPECT_GE(reads, c.reads);
    expectCtrlCStops(keytick);
  }
}

TEST(TerminalProgram, BufferedKeyIsReleasedAfterAHundredMillisecondsAndIdlesCheaply) {
  Program keytick({"INPUT_KEYBOARD=true", "INPUT_BUFFERED=true"}, Terminal::Pseudo);
  ASSERT_TRUE(waitForSwitch(keytick));
  ProcessorShare share(keytick);
  EXPECT_FALSE(keytick.line(200ms)) << "no lines while nothing is due";
  auto held = typeOnce(keytick, "k", "k");
  EXPECT_GT(held, 100ms);
  // 100 ms, one poll of 20 ms, one tick of 50 ms; the rest is room for a loaded machine.
  EXPECT_LT(held, 250ms);
  EXPECT_FALSE(keytick.line(1s)) << "no lines while nothing is due";
  expectLittleProcessorTime(share);
  expectCtrlCStops(keytick);
}

TEST(TerminalProgram, BufferedKeyRepeatStaysHeldUntilTheTypingStops) {
  Program keytick({"INPUT_KEYBOARD=true", "INPUT_BUFFERED=true"}, Terminal::Pseudo);
  ASSERT_TRUE(waitForSwitch(keytick));
  // The keystrokes come from their own thread, so that lines are timed as they arrive.
  std::vector<Clock::time_point> strokes;
  std::thread typist([&] {
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
      strokes.push_back(Clock::now());
      keytick.type("k");
      std::this_thread::sleep_until(start + (i + 1) * 30ms);
    }
  });
  std::vector<Line> lines;
  while (lines.empty() || !lines.back().text.empty()) {
    auto l = keytick.line(3s);
    if (!l) break;
    lines.push_back(*l);
  }
  typist.join();
  ASSERT_GE(lines.size(), 2u);
  ASSERT_EQ(lines.back().text, "") << "released at last";
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].text, "k") << "line " << i;
  Clock::duration longestPause{};
  for (size_t i = 1; i < strokes.size(); ++i)
    longestPause = std::max(longestPause, strokes[i] - strokes[i - 1]);
  EXPECT_LT(longestPause, 90ms) << "the test itself was too slow to type";
  EXPECT_GT(lines.back().at - strokes.back(), 100ms) << "released only once the typing stopped";
  EXPECT_LT(lines.back().at - strokes.back(), 250ms);
  expectCtrlCStops(keytick);
}

// A fatal error after the switch still gives the terminal back first, on the main thread and
// on the buffered source's listener thread, which ends the process at once.
TEST(TerminalProgram, FatalErrorAfterTheSwitchRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string stdinPath, report;
  } cases[] = {
      {"keyboard",
       {"INPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=x"},
       "",
       "panic: time: invalid duration \"x\"\n"},
      {"buffered keyboard",
       {"INPUT_KEYBOARD=true", "INPUT_BUFFERED=true", "MAIN_INTERVAL_DURATION=x"},
       "",
       "panic: time: invalid duration \"x\"\n"},
      {"listener thread",
       {"INPUT_KEYBOARD=true", "INPUT_BUFFERED=true"},
       "/tmp",
       "panic: read /dev/stdin: is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program keytick(c.env, Terminal::Pseudo, nullptr, {}, c.stdinPath);
    EXPECT_EQ(keytick.wait(), 2);
    EXPECT_EQ(keytick.rest(), c.report);
    expectSameMode(keytick.initialMode(), keytick.mode());
  }
}

// Whatever stops keytick, typed in its terminal or sent by another program, ends it in order
// and gives the terminal back in full.
TEST(TerminalProgram, EveryStopSignalGivesTheTerminalBack) {
  struct Case {
    const char* name;
    std::string typed;
    int signal;
    bool buffered;
  } cases[] = {
      {"Ctrl-\\ typed", "\x1c", 0, false},
      {"SIGTERM", "", SIGTERM, false},
      {"SIGHUP", "", SIGHUP, false},
      {"SIGQUIT", "", SIGQUIT, false},
      {"SIGTERM, buffered", "", SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program keytick({"INPUT_KEYBOARD=true", c.buffered ? "INPUT_BUFFERED=true" : ""},
                    Terminal::Pseudo);
    ASSERT_TRUE(waitForSwitch(keytick));
    if (c.signal != 0) keytick.signal(c.signal);
    keytick.type(c.typed);
    EXPECT_EQ(keytick.wait(), 0);
    EXPECT_TRUE(keytick.rest().ends_with(" shutdown\n"));
    expectSameMode(keytick.initialMode(), keytick.mode());
  }
}

// Closing the terminal window hangs the terminal up: there is no mode left to give back, and
// the stop is as orderly as any other.
TEST(TerminalProgram, HungUpTerminalStopsInOrder) {
  Program keytick({"INPUT_KEYBOARD=true"}, Terminal::Pseudo);
  ASSERT_TRUE(waitForSwitch(keytick));
  keytick.hangUp();
  EXPECT_EQ(keytick.wait(), 0);
  std::string err = keytick.rest();
  EXPECT_TRUE(err.ends_with(" shutdown\n")) << err;
}

// What was typed (or pasted) for keytick and not read yet must not reach the shell after it.
TEST(TerminalProgram, InputNotReadYetIsDiscardedAtExit) {
  Program keytick({"INPUT_KEYBOARD=true"}, Terminal::Pseudo);
  ASSERT_TRUE(waitForSwitch(keytick));
  std::string paste;
  for (int i = 0; paste.size() < 2048; ++i) paste += "echo PASTED_" + std::to_string(i) + "\n";
  keytick.type(paste);
  // Five bytes a tick: the rest is still queued when the interrupt comes.
  ASSERT_TRUE(keytick.line());
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  int tty = ::open(::ptsname(keytick.master()), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  int queued = -1;
  EXPECT_EQ(::ioctl(tty, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  char byte;
  EXPECT_EQ(::read(tty, &byte, 1), -1) << "the next reader of the terminal gets nothing";
  EXPECT_EQ(errno, EAGAIN);
  ::close(tty);
  expectSameMode(keytick.initialMode(), keytick.mode());
}

// Ctrl-Z gives the shell its terminal back while keytick is stopped; fg (SIGCONT) switches it
// again, from attributes saved afresh, since the user may have changed them meanwhile.
TEST(TerminalProgram, CtrlZGivesTheTerminalBackUntilTheJobContinues) {
  Program keytick({"INPUT_KEYBOARD=true"}, Terminal::Pseudo);
  ASSERT_TRUE(waitForSwitch(keytick));
  keytick.type("\x1a");
  ASSERT_TRUE(keytick.waitStopped());
  expectSameMode(keytick.initialMode(), keytick.mode());

  termios changed = keytick.mode();
  changed.c_cc[VERASE] = 0x08;
  ASSERT_EQ(::tcsetattr(keytick.master(), TCSANOW, &changed), 0);
  keytick.signal(SIGCONT);
  ASSERT_TRUE(waitForSwitch(keytick));
  EXPECT_EQ(keytick.mode().c_lflag, changed.c_lflag & ~tcflag_t{ICANON | ECHO});
  keytick.type("k");
  auto l = keytick.line();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "k");
  keytick.type("\x03");
  EXPECT_EQ(keytick.wait(), 0);
  expectSameMode(changed, keytick.mode());
}

TEST(TerminalProgram, NoControllingTerminalIsFatal) {
  Program keytick({"INPUT_KEYBOARD=true"}, Terminal::None);
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(), "panic: open /dev/tty: no such device or address\n");
}

// The random source releases on its own at every other read; buffered, each press is held for
// more than 100 ms, and the polling costs next to nothing.
TEST(TerminalProgram, BufferedRandomSourceHoldsEachPressAndRunsCheaply) {
  Program keytick({"INPUT_BUFFERED=true"});
  ASSERT_TRUE(keytick.line());
  ProcessorShare share(keytick);
  auto start = Clock::now();
  std::map<char, Clock::time_point> since;  // letters held, and since when
  std::vector<Clock::duration> holds;
  while (Clock::now() - start < 2s) {
    auto l = keytick.line();
    ASSERT_TRUE(l);
    for (char c = 'a'; c <= 'g'; ++c) {
      bool held = l->text.find(c) != std::string::npos;
      if (held && !since.contains(c)) since[c] = l->at;
      if (!held && since.contains(c)) {
        holds.push_back(l->at - since[c]);
        since.erase(c);
      }
    }
  }
  expectLittleProcessorTime(share);
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);

  ASSERT_GE(holds.size(), 10u);
  auto shortHolds = std::count_if(holds.begin(), holds.end(), [](auto d) { return d < 80ms; });
  // A stalled test reads two lines at once and sees a short hold; most must be long.
  EXPECT_LE(shortHolds * 10, static_cast<long>(holds.size())) << shortHolds << " short holds";
}

}  // namespace
}  // namespace keytick::test

namespace keytick::test {
namespace {

// The remap file is read after the terminal was switched: a bad one still gives it back.
TEST(TerminalProgram, BadRemapFileAfterTheSwitchRestoresTheTerminal) {
  std::string remap = writeTempFile("remap.yaml", "a: bc\n");
  for (const char* buffered : {"INPUT_BUFFERED=false", "INPUT_BUFFERED=true"}) {
    SCOPED_TRACE(buffered);
    Program keytick({"INPUT_KEYBOARD=true", buffered, "INPUT_REMAP_FILE=" + remap},
                    Terminal::Pseudo);
    EXPECT_EQ(keytick.wait(), 2);
    EXPECT_EQ(keytick.rest(), "panic: remap must be char:char\n");
    expectSameMode(keytick.initialMode(), keytick.mode());
  }
}

// The whole chain: typed keys, timed release, then remapped before they become keys.
TEST(TerminalProgram, TypedKeysAreRemappedPressedAndReleased) {
  std::string remap = writeTempFile("remap.yaml", "{a: s, s: a}\n");
  Program keytick({"INPUT_KEYBOARD=true", "INPUT_BUFFERED=true", "INPUT_REMAP_FILE=" + remap},
                  Terminal::Pseudo);
  ASSERT_TRUE(waitForSwitch(keytick));
  typeOnce(keytick, "a", "s");
  expectCtrlCStops(keytick);
}

}  // namespace
}  // namespace keytick::test
