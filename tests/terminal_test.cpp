#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "platform/fd.hpp"
#include "platform/ready.hpp"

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

// The buffered source's 20 ms pace, in its listener and in the tick loop's wait for a key, and
// the 50 ms tick: 120 wake-ups a second at most.
constexpr double kBufferedWakeUpsPerSecond = 50 + 50 + 20;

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

// Ctrl-C typed into the terminal stops keytick in order and gives the terminal back. No
// further keystroke comes, so a read that noticed Ctrl-C only then would never stop.
void expectCtrlCStops(Program& keytick) {
  keytick.type("\x03");
  EXPECT_EQ(keytick.wait(), 0) << "did not stop";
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
  IdleCost cost(keytick);
  EXPECT_FALSE(keytick.line(200ms)) << "no lines while nothing is due";
  auto held = typeOnce(keytick, "k", "k");
  // keytick reads the key after it was typed, and lets it go 100 ms after that.
  EXPECT_GT(held, 100ms);
  EXPECT_LT(held, 1s) << "the release did not come";
  EXPECT_FALSE(keytick.line(1s)) << "no lines while nothing is due";
  expectNoBusyWaiting(cost, kBufferedWakeUpsPerSecond);
  expectCtrlCStops(keytick);
}

// Strokes of one key 20 ms apart, from a thread of the test's own so that lines are timed as
// they arrive, and the lines until the release after the last stroke.
struct Repeat {
  std::vector<Clock::time_point> strokes;
  std::vector<Line> lines;
};

Repeat typeRepeatedly(Program& keytick, int strokes) {
  Repeat r;
  std::atomic<bool> typing = true;
  std::thread typist([&] {
    auto start = Clock::now();
    for (int i = 0; i < strokes; ++i) {
      std::this_thread::sleep_until(start + i * 20ms);
      r.strokes.push_back(Clock::now());
      keytick.type("k");
    }
    typing = false;
  });
  for (;;) {
    auto l = keytick.line(3s);
    if (!l) break;
    r.lines.push_back(*l);
    if (l->text.empty() && !typing) break;
  }
  typist.join();
  return r;
}

// Each stroke re-arms the key, so it stays held until 100 ms after the last. A stall of either
// program longer than that lets the key go on the way, rightly: of three runs, one must show
// the key held throughout. A key let go 100 ms after its first press does so in every run.
TEST(TerminalProgram, BufferedKeyRepeatStaysHeldUntilTheTypingStops) {
  std::string runs;
  for (int run = 0; run < 3; ++run) {
    Program keytick({"INPUT_KEYBOARD=true", "INPUT_BUFFERED=true"}, Terminal::Pseudo);
    ASSERT_TRUE(waitForSwitch(keytick));
    Repeat r = typeRepeatedly(keytick, 20);
    ASSERT_FALSE(r.lines.empty());
    ASSERT_EQ(r.lines.back().text, "") << "no release at last";
    expectCtrlCStops(keytick);
    std::string seen;
    for (const Line& l : r.lines) seen += "\"" + l.text + "\" ";
    auto quiet = r.lines.back().at - r.strokes.back();
    bool heldThroughout = std::all_of(r.lines.begin(), r.lines.end() - 1,
                                      [](const Line& l) { return l.text == "k"; });
    // The last release comes at least 100 ms after the last stroke.
    if (heldThroughout && quiet > 100ms) return;
    runs += "\nlines " + seen + "; the last " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()) +
            " ms after the last stroke";
  }
  ADD_FAILURE() << "the key was let go while it was typed, or early, in every run:" << runs;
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

// A signal keytick does not take, but that ends it, gives the terminal back first, then ends
// keytick as it would have: the exit status still tells the signal. The keys are the guardian's.
TEST(TerminalProgram, EverySignalThatEndsItGivesTheTerminalBackFirst) {
  const int signals[] = {SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM, SIGPROF, SIGIO,
                         SIGPWR,  SIGXCPU, SIGRTMIN, SIGRTMAX,  SIGSEGV, SIGBUS,
                         SIGFPE,  SIGILL,  SIGABRT,  SIGSYS,    SIGTRAP};
  std::vector<std::unique_ptr<Program>> runs;
  for (size_t i = 0; i < std::size(signals); ++i) {
    // No core file of the faults' default action.
    runs.push_back(std::make_unique<Program>(std::vector<std::string>{"INPUT_KEYBOARD=true"},
                                             Terminal::Pseudo, nullptr, std::vector<std::string>{},
                                             "", [] {
                                               rlimit none{0, 0};
                                               ::setrlimit(RLIMIT_CORE, &none);
                                             }));
  }
  for (size_t i = 0; i < std::size(signals); ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    Program& keytick = *runs[i];
    ASSERT_TRUE(waitForSwitch(keytick));
    keytick.signal(signals[i]);
    EXPECT_EQ(keytick.wait(), 128 + signals[i]);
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

// The keys held after each line, as a sorted set of their characters.
std::string heldSet(std::string line) {
  std::sort(line.begin(), line.end());
  return line;
}

// A paste far longer than the terminal's own queue (about 4 KiB), then Ctrl-C. The terminal
// turns Ctrl-C into SIGINT only once it takes the key into that queue, so keytick must take the
// paste in ahead of its ticks, and still hand each tick at most five bytes of it, in order. The
// paste begins with every key once: unbuffered, each line holds the keys of the first bytes read
// so far, five more a line at most; buffered, keys first show in the paste's order. Ctrl-C comes
// once they all have, with nearly all of the paste still to be handed on.
TEST(TerminalProgram, CtrlCAfterALongPasteStopsInOrder) {
  const std::string keys = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string paste = keys;
  while (paste.size() < (size_t{1} << 20)) paste += "thequickbrownfoxjumpsover13lazydogs";
  paste.resize(size_t{1} << 20);
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    Program keytick({"INPUT_KEYBOARD=true", buffered ? "INPUT_BUFFERED=true" : ""},
                    Terminal::Pseudo);
    ASSERT_TRUE(waitForSwitch(keytick));
    auto deadline = Clock::now() + 20s;
    auto left = [&] { return std::max<Clock::duration>(deadline - Clock::now(), 0s); };
    // From a thread of its own, so that keytick's lines are read meanwhile (keytick echoes
    // nothing, so the terminal's output side stays empty). A write to the terminal waits for
    // room once keytick falls behind, and a keytick that has gone may not end it: the writes
    // wait for room or for the test to give up.
    platform::Pipe giveUp = platform::makePipe();
    int master = keytick.master();
    ASSERT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
    auto write = [&](const std::string& bytes) {
      for (size_t at = 0; at < bytes.size();) {
        if (platform::waitForAny({{giveUp.readEnd.get()}, {master, true}}) == 0) return false;
        ssize_t n = ::write(master, bytes.data() + at, bytes.size() - at);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
      return true;
    };
    std::promise<void> go;
    std::thread paster([&, ready = go.get_future()] {
      if (!write(paste)) return;
      ready.wait();
      write("\x03");
    });
    std::vector<std::string> lines;
    for (std::string shown; shown.size() < keys.size();) {
      auto l = keytick.line(left());
      if (!l) break;
      lines.push_back(l->text);
      for (char c : l->text)
        if (keys.find(c) != std::string::npos && shown.find(c) == std::string::npos) shown += c;
    }
    go.set_value();
    std::string err = keytick.rest(left());
    int status = keytick.wait(std::max<Clock::duration>(left(), 1s));
    platform::writeAll(giveUp.writeEnd.get(), "x");
    paster.join();
    EXPECT_EQ(status, 0) << "did not stop in order within 20 s";
    EXPECT_TRUE(err.ends_with(" shutdown\n")) << err.substr(0, 200);
    expectSameMode(keytick.initialMode(), keytick.mode());

    size_t seen = 0;  // the bytes of the paste's start whose keys have shown
    for (const std::string& line : lines) {
      std::string held = heldSet(line);
      if (!buffered) {
        ASSERT_GT(held.size(), seen) << "line \"" << line << "\" after " << seen << " bytes";
        ASSERT_LE(held.size(), seen + 5) << "line \"" << line << "\" after " << seen << " bytes";
        ASSERT_EQ(held, heldSet(keys.substr(0, held.size()))) << line;
        seen = held.size();
      } else {
        std::string fresh;
        for (char c : held)
          if (keys.find(c) >= seen) fresh += c;
        ASSERT_EQ(fresh, heldSet(keys.substr(seen, fresh.size()))) << line;
        seen += fresh.size();
      }
    }
    EXPECT_EQ(seen, keys.size());
  }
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

// A job-control shell at work on a keytick it stopped, or started with &: bg continues it in
// the background, fg in the foreground, kill %1 sends SIGTERM then SIGCONT. keytick switches its
// terminal only in the foreground (elsewhere the switch would stop it again, for good, with the
// request pending); in the background it stops until fg; a stop request that came while it was
// stopped wins over resuming. Each way ends in order, the terminal as it was.
TEST(TerminalProgram, StoppedJobEndsInOrderWhateverTheShellDoes) {
  enum Step { CtrlZ, ShellTakes, ShellGives, Term, Cont, Stopped, Switched, CtrlC };
  struct Case {
    const char* name;
    bool buffered;
    Terminal start;
    std::vector<Step> steps;
  } cases[] = {
      {"kill %1", false, Terminal::Shared, {Switched, CtrlZ, ShellTakes, Term, Cont}},
      {"kill %1, buffered", true, Terminal::Shared, {Switched, CtrlZ, ShellTakes, Term, Cont}},
      {"bg, then kill %1",
       false,
       Terminal::Shared,
       {Switched, CtrlZ, ShellTakes, Cont, Stopped, Term, Cont}},
      {"bg, then fg",
       true,
       Terminal::Shared,
       {Switched, CtrlZ, ShellTakes, Cont, Stopped, ShellGives, Cont, Switched, CtrlC}},
      {"keytick &, then kill %1", false, Terminal::Background, {Stopped, Term, Cont}},
      {"keytick &, then kill %1, buffered", true, Terminal::Background, {Stopped, Term, Cont}},
      {"keytick &, then fg",
       false,
       Terminal::Background,
       {Stopped, ShellGives, Cont, Switched, CtrlC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program keytick({"INPUT_KEYBOARD=true", c.buffered ? "INPUT_BUFFERED=true" : ""}, c.start);
    for (Step step : c.steps) {
      switch (step) {
        case CtrlZ:
          keytick.type("\x1a");
          ASSERT_TRUE(keytick.waitStopped());
          break;
        case ShellTakes:
          keytick.takeTerminal();
          break;
        case ShellGives:
          keytick.giveTerminal();
          break;
        case Term:
          keytick.signal(SIGTERM);
          break;
        case Cont:
          keytick.signal(SIGCONT);
          break;
        case Stopped:  // by itself, in the background
          ASSERT_TRUE(keytick.waitStopped());
          expectSameMode(keytick.initialMode(), keytick.mode());
          break;
        case Switched:
          ASSERT_TRUE(waitForSwitch(keytick));
          break;
        case CtrlC:
          keytick.type("\x03");
          break;
      }
    }
    EXPECT_EQ(keytick.wait(), 0);
    EXPECT_TRUE(keytick.rest().ends_with(" shutdown\n"));
    expectSameMode(keytick.initialMode(), keytick.mode());
  }
}

TEST(TerminalProgram, NoControllingTerminalIsFatal) {
  Program keytick({"INPUT_KEYBOARD=true"}, Terminal::None);
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(), "panic: open /dev/tty: no such device or address\n");
}

// The random source releases on its own at every other read, so over half its presses would
// last one tick; buffered, each is held for more than 100 ms, which is at least two ticks of
// 50 ms, and the polling costs next to nothing. Holds are counted in lines, keytick's own ticks,
// so that a stalled test cannot shorten them; a stall of keytick that drops a tick can, and on a
// busy machine such stalls come in bursts: 60 holds, of which at most one in five may be short.
TEST(TerminalProgram, BufferedRandomSourceHoldsEachPressAndRunsCheaply) {
  Program keytick({"INPUT_BUFFERED=true"});
  ASSERT_TRUE(keytick.line());
  IdleCost cost(keytick);
  std::map<char, int> lines;  // letters held, and for how many lines so far
  std::vector<int> holds;
  while (holds.size() < 60) {
    auto l = keytick.line();
    ASSERT_TRUE(l);
    for (char c = 'a'; c <= 'g'; ++c) {
      bool held = l->text.find(c) != std::string::npos;
      if (held) ++lines[c];
      if (!held && lines.contains(c)) {
        holds.push_back(lines[c]);
        lines.erase(c);
      }
    }
  }
  expectNoBusyWaiting(cost, kBufferedWakeUpsPerSecond);
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);

  auto shortHolds = std::count(holds.begin(), holds.end(), 1);
  EXPECT_LE(shortHolds * 5, static_cast<long>(holds.size())) << shortHolds << " one-line holds";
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
