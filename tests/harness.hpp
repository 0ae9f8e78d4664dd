#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace keytick::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Line {
  std::string text;  // without the newline
  Clock::time_point at;
};

enum class Terminal {
  None,    // a new session without a controlling terminal, standard input from /dev/null
  Pseudo,  // a new pseudo-terminal as controlling terminal, standard input and output
  // As Pseudo, shared with a stand-in for a job-control shell: a process in keytick's session,
  // in a process group of its own, that takes the terminal's foreground when asked.
  Shared,
  // As Shared, with the shell's group in the foreground from the start, as after keytick &.
  Background,
};

// The real keytick binary, started with exactly the given environment (plus PATH), its
// standard error on a pipe read by the test.
class Program {
 public:
  // With Terminal::Pseudo, mode (when given) is the terminal's mode at start instead of the
  // system's default. args follow the program's name on its command line. stdinPath (when not
  // empty) is opened as standard input instead. inChild (when given) runs in the child just
  // before exec, once its descriptors are set: system calls only, no allocation, as after a
  // fork. binary (when not empty) is the program; otherwise KEYTICK_TEST_BINARY from the
  // environment when set (another build of keytick, the package's), the one built beside the
  // tests otherwise.
  explicit Program(const std::vector<std::string>& env, Terminal terminal = Terminal::None,
                   const termios* mode = nullptr, const std::vector<std::string>& args = {},
                   const std::string& stdinPath = "",
                   const std::function<void()>& inChild = nullptr, const std::string& binary = "");
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Kills the program if it still runs.
  ~Program();

  // The next line of standard error; nullopt at its end or after timeout.
  std::optional<Line> line(Clock::duration timeout = 5s);
  // Everything left on standard error until it ends (or timeout).
  std::string rest(Clock::duration timeout = 10s);

  // Stops reading standard error for good: the program's next write there fails with EPIPE.
  void closeErr();

  void signal(int sig) const;
  // Waits until the program is stopped (SIGSTOP and the like); false when it ended or after
  // timeout (then it is killed).
  bool waitStopped(Clock::duration timeout = 10s);
  // Waits until the program's main thread sits in a wait on descriptors (select or poll),
  // reading /proc every few milliseconds, as nothing else tells; false after timeout.
  bool waitUntilInSelect(Clock::duration timeout = 5s) const;
  // The same for any of the given system calls (SYS_write, say).
  bool waitUntilIn(std::initializer_list<long> calls, Clock::duration timeout = 5s) const;
  // The exit status, or 128 + signal number when killed; -1 after timeout (then it is killed).
  int wait(Clock::duration timeout = 10s);

  pid_t pid() const { return pid_; }
  // The processor time the running program has used so far, all threads, user and system
  // (from /proc, in clock ticks of usually 10 ms).
  Clock::duration cpuSoFar() const;
  // The peak resident memory of the running program so far, in bytes (VmHWM, from /proc).
  size_t peakMemory() const;
  // How often the program's threads have gone to sleep so far (their voluntary context
  // switches, from /proc); threads that have ended are not counted.
  long sleepsSoFar() const;
  // The pseudo-terminal's controlling side (Terminal::Pseudo only).
  int master() const { return master_; }
  // Closes the controlling side, as closing a terminal window does: the terminal hangs up.
  void hangUp();
  // Writes bytes to the terminal as if typed.
  void type(const std::string& bytes) const;
  // Terminal::Shared only: the shell's process group becomes the terminal's foreground group,
  // as at a stop of keytick or a bg; giveTerminal makes it keytick's again, as fg does.
  void takeTerminal() const;
  void giveTerminal() const;
  // The pseudo-terminal's attributes as the program found them at start, and as they are now.
  const termios& initialMode() const { return initialMode_; }
  termios mode() const;

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  int master_ = -1;
  int shell_ = -1;  // the shell's control socket (Terminal::Shared)
  termios initialMode_{};
  std::string buffer_;
  bool eof_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

// Whether keytick was built with sanitizers, which make every wake-up several times dearer.
inline constexpr bool kSanitized = KEYTICK_SANITIZED;

// What a program spends from now on: its share of one core, and how often its threads went to
// sleep. Start-up is left out, since sanitizer builds spend tens of milliseconds there.
class IdleCost {
 public:
  explicit IdleCost(const Program& program)
      : program_(program),
        cpu_(program.cpuSoFar()),
        sleeps_(program.sleepsSoFar()),
        wall_(Clock::now()) {}
  // The share so far, 0.01 for 1%.
  double share() const {
    auto cpu = program_.cpuSoFar() - cpu_;
    return std::chrono::duration<double>(cpu) / std::chrono::duration<double>(Clock::now() - wall_);
  }
  // The wake-ups so far: each sleep of a thread ends in one.
  long wakeUps() const { return program_.sleepsSoFar() - sleeps_; }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - wall_).count(); }

 private:
  const Program& program_;
  Clock::duration cpu_;
  long sleeps_;
  Clock::time_point wall_;
};

// A busy loop takes a whole core, or all of the share a loaded machine leaves it, which is still
// far above a fifth; and a loop that polls wakes up at every pass, however slow the machine:
// wake-ups can only come later under load, never more often.
// maxPerSecond is the most the program's own waits account for.
void expectNoBusyWaiting(const IdleCost& cost, double maxPerSecond);

// The path of an executable on PATH, or "" when there is none.
std::string findOnPath(const std::string& name);

// A program of the build that another user (the compositors' nobody) may run: path itself when
// every folder above it lets others through, else a copy, with the modules that keytick loads
// from its own folder, in a folder of the tests' own that does (a checkout below a private
// folder, as mktemp -d makes). The same copy for the whole test process.
std::string runnableByAnyone(const std::string& path);

// A Unix stream socket listening at path (a leading NUL byte: in the abstract namespace) that
// accepts connections when asked and never says a word, as a stalled server would. Closed with
// the object.
class SilentServer {
 public:
  explicit SilentServer(const std::string& path);
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer();
  // Waits for a client to connect and takes its connection; false after timeout.
  bool accept(Clock::duration timeout);

 private:
  int listener_ = -1;
  std::vector<int> clients_;
};

// The first n lines of a run at quick ticks, which is then interrupted and must stop cleanly
// (checked with gtest).
std::vector<std::string> firstLines(std::vector<std::string> env, int n,
                                    const std::string& interval = "1ms");

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid);

// What a file under /proc holds now: "" once its process has gone, even midway through the read
// (which fails with ESRCH, and libstdc++ throws for it).
std::string readProcFile(const std::string& path);

// From now on this process takes in the orphans of its children (a child subreaper), so that
// a keytick's guardian, once its keytick is gone, is reaped here with its exit status; and a
// keytick killed with SIGSEGV or SIGABRT writes no core file.
void takeInGuardians();

// The ways a keytick ends that it cannot catch, besides kill -9 of keytick alone: a crash
// (SIGSEGV, SIGABRT) and SIGKILL of its whole process group; each with a letter of its own to
// hold meanwhile.
struct AbruptEnd {
  const char* name;
  char letter;
  void (*end)(const Program& keytick);
};
extern const AbruptEnd kAbruptEnds[3];

// The guardian's command name: a name of its own where the system lets a process rename itself,
// keytick's elsewhere.
inline const char* const kGuardianCommand = KEYTICK_HAVE_PR_SET_NAME ? "ktick-guardian" : "keytick";

// A keytick's guardian, found as its only child while it runs (fails when there is not one),
// and watched through a process descriptor from then on. Killed with the object if it still
// runs.
class Guardian {
 public:
  explicit Guardian(const Program& keytick);
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;
  ~Guardian();

  // Its exit status once it has ended (after its keytick, under takeInGuardians): 0 nothing was
  // left to release, 1 it released the keys, 2 it could not; -1 while it still runs after
  // timeout.
  int wait(Clock::duration timeout);
  pid_t pid() const { return pid_; }
  // Its session, process group and terminal device number: "sid pgid tty_nr".
  std::string session() const;
  // Its command name.
  std::string command() const;
  // The descriptors it has open, as their number and the start of their target
  // ("3 pipe"), in order.
  std::vector<std::string> descriptors() const;

 private:
  static constexpr int kRunning = -1;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = kRunning;
};

// A new folder /tmp/keytick-NAME-XXXXXX (mode 0700), removed with all it holds as the test
// under way ends, whether it passes or fails; one made outside a test, as the test program ends.
std::string tempFolder(const std::string& name);

// Writes text to a new file in a fresh temporary folder (as tempFolder makes, and removes) and
// returns its path.
std::string writeTempFile(const std::string& name, const std::string& text);

}  // namespace keytick::test
