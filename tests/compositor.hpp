#pragma once

// What the tests under real Wayland compositors share: the user they run as, their private
// runtime folder, starting them and their observer, wev's report of the key events its
// focused window receives, and a compositor of the test's own that offers a seat and little else.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"

struct wl_display;
struct wl_interface;

namespace keytick::test {

// Compositors refuse root, or see only their own user's clients: under root they, their
// observer and the keytick they must recognise run as nobody.
constexpr uid_t kNobody = 65534;
// Hands path to the compositor's user (nothing to do unless the test runs as root).
void chownToCompositorUser(const std::string& path);

// In a child process (system calls only): becomes the compositor's user, or ends the child with
// status 126.
void becomeCompositorUser();

// A fresh folder, mode 0700, owned by the compositor's user; it goes as tempFolder's do.
std::string runtimeFolder();

// Removes a runtime folder whose last files may still be going away with their processes
// (a bus's socket, which its daemon removes as it ends).
void removeRuntimeFolder(const std::string& folder);

// A new file, in a folder of its own, that the compositor's user can read.
std::string readableFile(const std::string& name, const std::string& text, mode_t mode = 0644);

// Starts args[0] (looked up on PATH) in a session of its own, as the compositor's user, with
// exactly env (plus PATH); standard output to out (when not -1), standard error to errPath,
// standard input from in (when not -1, else /dev/null).
pid_t spawnAsCompositorUser(std::vector<std::string> args, std::vector<std::string> env, int out,
                            const std::string& errPath, int in = -1);

// Ends a process started by spawnAsCompositorUser, and its whole session's group.
void endSpawned(pid_t pid, int signal = SIGTERM);

// When one of tools is not on PATH, fails the test where CI=true and skips it elsewhere; the
// caller then returns (HasFatalFailure() or IsSkipped()).
void requireTools(std::initializer_list<const char*> tools);

struct KeyEvent {
  bool down;
  unsigned code;    // the XKB keycode: the Linux input event code plus 8
  std::string sym;  // the key symbol's name in the observer's keymap
  unsigned time;    // milliseconds, as stamped by the sender or the compositor
  Clock::time_point arrival;
};

std::string describe(const std::vector<KeyEvent>& events);

// The keys still down after the events, or a press of a key already down.
std::string keysLeftDown(const std::vector<KeyEvent>& events);

// Checks (with gtest) the events of keytick's keyboard device at 200 ms ticks from start:
// nothing in the hold-off, keys of a-g only, each tick lifting what the tick before pressed and
// pressing it again with at most one key more, nothing left down.
void expectEachTickLiftsTheLastSet(const std::vector<KeyEvent>& events, Clock::time_point start);

// Checks (with gtest) the events of a press and release of every macOS code from -1 to 200, in
// order: each key of the vocabulary on the key of its position on a US keyboard, the slash key
// for Undef, nothing for the codes outside it.
void expectEveryKeyOnItsUsKey(const std::vector<KeyEvent>& events);
// How many events those are: a press and a release of 26 letters, 10 digits and slash.
constexpr size_t kUsKeyEvents = 2 * 37;

// Sends signal to keytick and checks (with gtest) that it ends with status 0 and nothing on
// standard error but its shutdown line.
void expectShutdownOn(Program& keytick, int signal);

// The lines a process writes to fd (which the caller closes).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  virtual ~LineReader() = default;

  // The next line that holds marker; nullopt at the end or after timeout.
  std::optional<std::string> waitFor(std::string_view marker, Clock::duration timeout);

 protected:
  // The next line; nullopt at the end or at the deadline.
  virtual std::optional<std::string> readLine(Clock::time_point deadline);

 private:
  int fd_;
  std::string buffer_;
};

// wev's report on a pipe (wev started with -f wl_keyboard -f wl_seat -f xdg_surface, line
// buffered). A key event reaches each of wev's keyboard objects, and wev makes one more each
// time the seat's capabilities change: an event is taken once per serial.
class WevReport : public LineReader {
 public:
  explicit WevReport(int fd) : LineReader(fd) {}

  // Waits until wev's window has the keyboard focus; false after timeout.
  bool waitForFocus(Clock::duration timeout) {
    return waitFor("wl_keyboard] enter:", timeout).has_value();
  }
  // Waits until n key presses have been reported; false after timeout.
  bool waitForDowns(size_t n, Clock::duration timeout);
  // Waits until n key events, presses and releases, have been reported; false after timeout.
  bool waitForKeys(size_t n, Clock::duration timeout);
  // Waits until some key was pressed and every key pressed is released again; false after
  // timeout.
  bool waitForNothingDown(Clock::duration timeout);
  // The key events, once the seat has lost capability after having had it (the sender's
  // device is gone, after its last events), or after timeout.
  std::vector<KeyEvent> keysUntilSeatLoses(std::string_view capability, Clock::duration timeout);
  // The key events until a release of the key sym read from now on, which is left out (as are
  // all events of sym), or after timeout.
  std::vector<KeyEvent> keysUntilReleaseOf(const std::string& sym, Clock::duration timeout);
  const std::vector<KeyEvent>& events() const { return events_; }
  // Forgets the events and capabilities read so far, before the next sender starts.
  void clear();

 private:
  std::optional<std::string> readLine(Clock::time_point deadline) override;

  std::vector<KeyEvent> events_;
  std::set<unsigned> serials_;
  bool duplicate_ = false;  // the last key line was one already taken
  size_t downs_ = 0;
  std::vector<std::string> capabilities_;  // the seat's capabilities lines so far
};

// Types k to keytick (keyboard in and out, at a pseudo-terminal) and checks (with gtest) that
// Ctrl-Z lifts every key before it stops, that after SIGCONT the typed keys are pressed again,
// and that Ctrl-C ends it with no key down and the terminal as it was. keysAfter gives the
// observer's events once keytick has ended.
void expectCtrlZLiftsTheKeysUntilContinued(Program& keytick, WevReport& report,
                                           const std::function<std::vector<KeyEvent>()>& keysAfter);

// A compositor of the test's own that offers a seat and, when given, one other global that it
// advertises by name only, on the socket wayland-seat-only of its runtime folder, which the
// compositor's user may use.
class SeatOnlyCompositor {
 public:
  explicit SeatOnlyCompositor(const wl_interface* other = nullptr);
  SeatOnlyCompositor(const SeatOnlyCompositor&) = delete;
  SeatOnlyCompositor& operator=(const SeatOnlyCompositor&) = delete;
  ~SeatOnlyCompositor();

  const std::string& runtime() const { return runtime_; }

 private:
  std::string runtime_;
  wl_display* display_;
  std::thread thread_;
};

}  // namespace keytick::test
