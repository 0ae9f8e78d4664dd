#pragma once

// What the tests under real Wayland compositors share: the unprivileged user and private
// runtime folder they run in, wev's report of the key events its window receives, and a
// compositor of the test's own that offers a seat and nothing else.
#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"

struct wl_display;

namespace keytick::test {

// Compositors refuse to run as root, and a session bus takes only its own user: under root the
// compositor, its clients and the keytick that talks to its bus run as nobody.
inline constexpr uid_t kNobody = 65534;

// A fresh folder, mode 0700, owned by the user the compositor runs as.
std::string runtimeFolder();

// Removes a runtime folder whose last files may still be going away with their processes
// (a bus's socket, which its daemon removes as it ends).
void removeRuntimeFolder(const std::string& folder);

// A file holding text that the compositor's user may read.
std::string writeSharedFile(const std::string& folder, const std::string& name,
                            const std::string& text);

// The first of tools that is not on PATH, or "".
std::string missingTool(std::initializer_list<const char*> tools);

// Whether the tests run in CI, where a missing tool fails them instead of skipping them.
bool inCi();

// Starts args (searched on PATH) with exactly env (plus PATH) in a session of its own, as the
// compositor's user when run as root, standard input from in and standard output on out
// (/dev/null for either when < 0), standard error appended to the file log; killed should the
// test process die. Returns its process id.
pid_t spawnAsCompositorUser(std::vector<std::string> args, std::vector<std::string> env, int in,
                            int out, const std::string& log);

// Ends a process started by spawnAsCompositorUser and reaps it.
void endProcess(pid_t* pid, int signal = SIGTERM);

struct KeyEvent {
  bool down;
  unsigned code;    // the Linux input event code
  std::string sym;  // the key symbol's name in the observer's keymap
  unsigned time;    // milliseconds, as stamped by the client that sent it
  Clock::time_point arrival;
};

std::string describe(const std::vector<KeyEvent>& events);

// The keys still down after the events, or a press of a key already down.
std::string keysLeftDown(const std::vector<KeyEvent>& events);

// The lines a process writes to fd, which this owns.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  virtual ~LineReader();

  // The next line that holds marker; nullopt at the end or after timeout.
  std::optional<std::string> waitFor(std::string_view marker, Clock::duration timeout);

 protected:
  // The next line; nullopt at the end or at the deadline.
  virtual std::optional<std::string> readLine(Clock::time_point deadline);

 private:
  int fd_;
  std::string buffer_;
};

// wev's report (`wev -f wl_keyboard -f wl_seat -f xdg_surface`, line-buffered) read from fd,
// which it owns; key events are taken as they pass.
class WevReport : public LineReader {
 public:
  explicit WevReport(int fd) : LineReader(fd) {}

  // Waits until wev's window has the keyboard focus; false after timeout.
  bool waitForFocus(Clock::duration timeout) {
    return waitFor("wl_keyboard] enter:", timeout).has_value();
  }
  // Waits until n key presses have been reported since the last clear; false after timeout.
  bool waitForDowns(size_t n, Clock::duration timeout);
  // Waits until done holds for the events so far; false after timeout.
  bool waitUntil(const std::function<bool(const std::vector<KeyEvent>&)>& done,
                 Clock::duration timeout);
  // The key events until the seat has no keyboard any more (after having had one), or timeout.
  std::vector<KeyEvent> keysUntilKeyboardGone(Clock::duration timeout);
  // The key events until a release of the key sym, which is left out, or timeout.
  std::vector<KeyEvent> keysUntilReleaseOf(const std::string& sym, Clock::duration timeout);
  // Forgets the key events so far.
  void clear() {
    events_.clear();
    downs_ = 0;
  }

 private:
  std::optional<std::string> readLine(Clock::time_point deadline) override;

  std::vector<KeyEvent> events_;
  size_t downs_ = 0;
  bool hadKeyboard_ = false;
  bool keyboardGone_ = false;
};

// A compositor of the test's own that offers a seat and nothing else, as GNOME and KDE do, on
// the socket wayland-seat-only of its runtime folder, which the compositor's user may use.
class SeatOnlyCompositor {
 public:
  SeatOnlyCompositor();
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
