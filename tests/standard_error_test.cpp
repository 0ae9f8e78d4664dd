#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "harness.hpp"

namespace keytick::test {
namespace {

const std::regex kShutdown(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\r?\n$)");

// Past FD_SETSIZE (1024), where an fd_set ends.
constexpr int kInherited = 1100;

// Leaves kInherited descriptors open onto /dev/null (standard input) in the child, as a parent
// with a raised `ulimit -n` does, so that every descriptor keytick opens lies past them.
void inheritManyDescriptors() {
  rlimit limit{kInherited + 100, kInherited + 100};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (int fd = 3; fd < 3 + kInherited; ++fd) ::dup2(STDIN_FILENO, fd);
}

bool canInheritManyDescriptors() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
         (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= kInherited + 100);
}

// A pseudo-terminal whose two sides the test holds: raw, so that bytes pass as they are, or
// cooked as a real terminal is ("\r\n" for a newline).
struct Pty {
  int master = -1, slave = -1;
  explicit Pty(bool cooked = false) {
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, cooked ? nullptr : &raw, nullptr) != 0)
      throw std::runtime_error("openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

// What fd gives until the text read so far matches until, or it ends, or timeout.
std::string readUntil(int fd, const std::regex& until, Clock::duration timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  std::string all;
  while (!std::regex_search(all, until)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  return all;
}

// A parent that leaves many descriptors open gives keytick descriptors past FD_SETSIZE; an
// fd_set then overflowed (a wrong "panic: EOF", or the fortified build's abort, which itself
// hung on a full standard error).
TEST(StandardError, AStopEndsItWithDescriptorsPastFdSetSize) {
  if (!canInheritManyDescriptors()) GTEST_SKIP() << "RLIMIT_NOFILE's hard limit is too low";
  std::string fifo = writeTempFile("weights.yaml", "");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    SCOPED_TRACE("a weights file that is a FIFO nobody writes to");
    Program keytick({"INPUT_RANDOM_WEIGHT_FILE=" + fifo}, Terminal::None, nullptr, {}, "",
                    inheritManyDescriptors);
    EXPECT_TRUE(keytick.waitUntilInSelect());
    keytick.signal(SIGINT);
    std::string rest = keytick.rest();
    EXPECT_EQ(keytick.wait(), 0) << rest;
    EXPECT_TRUE(std::regex_search(rest, kShutdown)) << rest;
  }
  {
    SCOPED_TRACE("a standard error nobody reads");
    Program keytick({"MAIN_INTERVAL_DURATION=1us"}, Terminal::None, nullptr, {}, "",
                    inheritManyDescriptors);
    EXPECT_TRUE(keytick.waitUntilInSelect());
    keytick.signal(SIGINT);
    EXPECT_EQ(keytick.wait(), 0);
  }
}

// A program that reads keytick through a pty's other side: reopening /dev/ptmx would make a
// new terminal pair, and every line vanished into it.
TEST(StandardError, OnAPtyMasterItsLinesReachTheOtherSide) {
  Pty pty;
  Program keytick({"MAIN_INTERVAL_DURATION=10ms"}, Terminal::None, nullptr, {}, "",
                  [&] { ::dup2(pty.master, STDERR_FILENO); });
  std::string lines = readUntil(pty.slave, std::regex("(\n[a-g]*){5}\n"));
  EXPECT_TRUE(std::regex_search(lines, std::regex("(\n[a-g]*){5}\n"))) << lines;
  keytick.signal(SIGINT);
  std::string rest = readUntil(pty.slave, kShutdown);
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_TRUE(std::regex_search(rest, kShutdown)) << rest;
}

// The two ways keytick writes to a terminal: one it opens afresh waits for room in a poll;
// another user's, which it may not open without blocking, is polled for room before each write,
// and a write that finds less room than its line waits for the rest inside the write. A build
// without /proc opens none afresh, and polls with select.
struct TerminalCase {
  const char* name;
  bool asNobody;  // keytick may not open the test's terminal afresh
  bool mayWaitInWrite;
};
constexpr TerminalCase kTerminalCases[] = {
    {"a terminal of its own", false, !KEYTICK_HAVE_PROC_FD},
    {"another user's terminal", true, true}};

// Waits until keytick's main thread sits in one of the calls where the case waits for room. On
// a terminal that takes nothing more, keytick gets there at its next line and stays: nothing
// else it does at 1 us ticks sits in a poll or a write.
bool waitUntilWaitingForRoom(const Program& keytick, const TerminalCase& c) {
  if (c.mayWaitInWrite) return keytick.waitUntilIn({SYS_ppoll, SYS_pselect6, SYS_write}, 10s);
  return keytick.waitUntilIn({SYS_ppoll, SYS_pselect6}, 10s);
}

// keytick at 1 µs ticks with standard error on the test's terminal, as the case's user.
std::unique_ptr<Program> keytickOnTerminal(const TerminalCase& c, int slave) {
  return std::make_unique<Program>(std::vector<std::string>{"MAIN_INTERVAL_DURATION=1us"},
                                   Terminal::None, nullptr, std::vector<std::string>{}, "",
                                   [&c, slave] {
                                     ::dup2(slave, STDERR_FILENO);
                                     if (!c.asNobody) return;
                                     ::setgroups(0, nullptr);
                                     if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
                                   });
}

// keytick on a terminal nobody reads after its first line, once it waits for room there: the
// terminal is full, often with part of a line taken. nullptr, the failure reported, when it
// never gets there.
std::unique_ptr<Program> keytickWaitingOnUnreadTerminal(const TerminalCase& c, Pty& pty) {
  auto keytick = keytickOnTerminal(c, pty.slave);
  ::close(pty.slave);
  pty.slave = -1;
  if (readUntil(pty.master, std::regex("\n")).empty()) {
    ADD_FAILURE() << "no line";
    return nullptr;
  }
  if (!waitUntilWaitingForRoom(*keytick, c)) {
    ADD_FAILURE() << "never waited for room";
    return nullptr;
  }
  return keytick;
}

// Output stopped (as Ctrl-S stops it) keeps keytick waiting for room; a stop must end either
// wait.
TEST(StandardError, AStopEndsAWriteToATerminalThatStoppedTakingOutput) {
  for (const TerminalCase& c : kTerminalCases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && ::geteuid() != 0) continue;  // running as another user needs root
    Pty pty(true);
    auto keytick = keytickOnTerminal(c, pty.slave);
    ASSERT_FALSE(readUntil(pty.master, std::regex("\n")).empty()) << "no line";
    // With output stopped the terminal takes no byte more: the next line waits for room.
    ASSERT_EQ(::tcflow(pty.slave, TCOOFF), 0);
    ASSERT_TRUE(waitUntilWaitingForRoom(*keytick, c)) << "never waited for room";
    keytick->signal(SIGINT);
    EXPECT_EQ(keytick->wait(), 0);
    ::tcflow(pty.slave, TCOON);
  }
}

// A terminal nobody reads takes part of a line, then keeps the rest waiting for room. A stop
// leaves that line 200 ms: a reader who takes the output again within them gets it whole and the
// shutdown line on a line of its own, never the two run together.
TEST(StandardError, ALineBegunOnATerminalIsCompletedAfterAStop) {
  for (const TerminalCase& c : kTerminalCases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && ::geteuid() != 0) continue;  // running as another user needs root
    Pty pty(true);
    auto keytick = keytickWaitingOnUnreadTerminal(c, pty);
    ASSERT_TRUE(keytick);
    keytick->signal(SIGINT);
    std::string all = readUntil(pty.master, kShutdown);
    EXPECT_EQ(keytick->wait(), 0);
    ASSERT_TRUE(std::regex_search(all, kShutdown))
        << all.substr(all.size() - std::min<size_t>(all.size(), 80));
    // The first bytes read may be the end of a line; every later line is whole ([a-g]*, then
    // the terminal's "\r\n"), the shutdown line last.
    size_t from = all.find('\n') + 1, shutdown = all.rfind('\n', all.size() - 2) + 1;
    ASSERT_LT(from, shutdown);
    for (size_t at = from; at < shutdown;) {
      size_t end = all.find("\r\n", at);
      ASSERT_LE(end, shutdown - 2);
      std::string line = all.substr(at, end - at);
      EXPECT_EQ(line.find_first_not_of("abcdefg"), std::string::npos) << "torn: " << line;
      at = end + 2;
    }
  }
}

// A stop gives a line begun on a terminal nobody reads one grace of 200 ms, and the shutdown line
// none of its own: it is dropped, not given another 200 ms (the outlet's test shows the file
// known as unread once the grace ran out). Without a line begun, the shutdown line has the
// 200 ms. Nobody reads after the first line, so one grace is always taken, and keytick ends in
// order after it.
TEST(StandardError, AStopOnAnUnreadTerminalLeavesOneGrace) {
  for (const TerminalCase& c : kTerminalCases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && ::geteuid() != 0) continue;  // running as another user needs root
    Pty pty(true);
    auto keytick = keytickWaitingOnUnreadTerminal(c, pty);
    ASSERT_TRUE(keytick);
    auto stop = Clock::now();
    keytick->signal(SIGINT);
    EXPECT_EQ(keytick->wait(), 0);
    EXPECT_GE(Clock::now() - stop, 200ms);
    EXPECT_LT(Clock::now() - stop, 10s) << "did not end";
  }
}

// A terminal whose window closed fails writes with EIO, as a broken disk does; it is a reader
// gone away, which stops keytick in order, as its hang-up signal does where it is the
// controlling terminal.
TEST(StandardError, ATerminalThatHungUpStopsItInOrder) {
  Pty pty;
  Program keytick({"MAIN_INTERVAL_DURATION=1ms"}, Terminal::None, nullptr, {}, "",
                  [&] { ::dup2(pty.slave, STDERR_FILENO); });
  ASSERT_FALSE(readUntil(pty.master, std::regex("\n")).empty());
  ::close(pty.slave);
  ::close(pty.master);
  pty.slave = pty.master = -1;
  EXPECT_EQ(keytick.wait(), 0);
}

// A text device that can write nothing has failed: exit status 2, not a silent success or
// death by SIGXFSZ; the shutdown line too, after a stop that came before any tick. The report is
// the writer's own test; here no standard error can take it. A standard error open for reading
// only is such a file too, whatever it is.
TEST(StandardError, WriteErrorsOtherThanAClosedPipeEndItWithStatusTwo) {
  std::string file = writeTempFile("stderr", "");
  std::string empty = writeTempFile("stderr", "");
  std::string fifo = writeTempFile("fifo", "");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);  // the test keeps its write end open throughout
  Pty pty;
  char terminal[64] = {};
  ASSERT_EQ(::ttyname_r(pty.slave, terminal, sizeof terminal), 0);
  auto toFull = [] {
    int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, STDERR_FILENO);
  };
  auto toReadOnly = [](const std::string& path) {
    return [path] {
      int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
      ::dup2(in, STDERR_FILENO);
    };
  };
  auto toPipesReadEnd = [end = pipeEnds[0]] { ::dup2(end, STDERR_FILENO); };
  auto toFileOfAtMost = [](const std::string& path, rlim_t size) {
    return [path, size] {
      int out = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      ::dup2(out, STDERR_FILENO);
      rlimit limit{size, size};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> inChild;
    const char* interval;
    bool stopped;  // SIGTERM while keytick sleeps until its first tick
  } cases[] = {
      {"2>/dev/full", toFull, "1us", false},
      {"ulimit -f 1, 2>file", toFileOfAtMost(file, 1024), "1us", false},
      // The shutdown line was lost with exit status 0.
      {"2>/dev/full, stopped", toFull, "1h", true},
      {"ulimit -f 0, 2>file, stopped", toFileOfAtMost(empty, 0), "1h", true},
      {"2<file", toReadOnly(file), "1us", false},
      // A pipe, a FIFO or a terminal open for reading was reopened for writing, and took the
      // lines; or waited for room its descriptor never reports.
      {"2<&pipe", toPipesReadEnd, "1us", false},
      {"2<&pipe, stopped", toPipesReadEnd, "1h", true},
      {"2<fifo", toReadOnly(fifo), "1us", false},
      {"2</dev/pts/N", toReadOnly(terminal), "1us", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ThreadSanitizer's own start-up cannot run without room for a byte.
    if (kSanitized && std::string_view(c.name).starts_with("ulimit -f 0")) continue;
    Program keytick({std::string("MAIN_INTERVAL_DURATION=") + c.interval}, Terminal::None, nullptr,
                    {}, "", c.inChild);
    if (c.stopped) {
      // The sleep is one clock_nanosleep, or a condition variable's wait where it cannot be.
      ASSERT_TRUE(keytick.waitUntilIn({KEYTICK_SLEEP_BY_SIGNAL ? SYS_clock_nanosleep : SYS_futex}));
      keytick.signal(SIGTERM);
    }
    EXPECT_EQ(keytick.wait(), 2);
  }
  EXPECT_EQ(std::filesystem::file_size(file), 1024u) << "lines up to the limit";
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  for (int fd : {pipeEnds[0], pty.master}) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "bytes written where keytick only had a reader";
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  std::filesystem::remove_all(std::filesystem::path(empty).parent_path());
}

}  // namespace
}  // namespace keytick::test
