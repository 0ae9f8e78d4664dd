// Key events on a real Mir: a headless miral-shell of its own on a virtual output, keytick
// posting through the virtual keyboard (which Mir offers only when told to), and wev (started by
// Mir, so that it has the keyboard focus) reporting every key event its window receives through
// a FIFO of its own. Mir keeps the keys of a client that is gone down, so keytick's guardian
// lifts them there. Under root Mir and wev run as nobody, with a runtime folder of their own.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compositor.hpp"
#include "harness.hpp"
#include "platform/key_events/key_events.hpp"

namespace keytick::test {
namespace {

const std::string kSocket = "wayland-mir";
const std::string kVirtualKeyboardFlag = "--add-wayland-extensions=zwp_virtual_keyboard_manager_v1";

// Whether Mir can run headless here: miral-shell and Mir's virtual output, which Debian 12's Mir
// lacks.
bool haveHeadlessMir() {
  if (findOnPath("miral-shell").empty()) return false;
  glob_t found{};
  bool have = ::glob("/usr/lib/*/mir/server-platform/server-virtual.so*", 0, nullptr, &found) == 0;
  ::globfree(&found);
  return have;
}

class Mir {
 public:
  // With the virtual keyboard offered, or not.
  explicit Mir(bool virtualKeyboard) : runtime_(runtimeFolder()) {
    std::string report = runtime_ + "/report";
    if (::mkfifo(report.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    chownToCompositorUser(report);
    std::string observer = runtime_ + "/observer";
    std::ofstream(observer) << "#!/bin/sh\nexec >" << report << "\necho observer $$\n"
                            << "exec stdbuf -oL wev -f wl_keyboard -f wl_seat -f xdg_surface 2>"
                            << runtime_ << "/wev.log\n";
    ::chmod(observer.c_str(), 0755);
    // Opened before a writer exists: poll waits for the first one.
    out_ = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (out_ < 0) throw std::runtime_error("open " + report + " failed");
    report_ = std::make_unique<WevReport>(out_);
    log_ = runtime_ + "/mir.log";
    std::vector<std::string> args = {"miral-shell", "--platform-display-libs=mir:virtual",
                                     "--virtual-output=800x600", "--startup-apps=" + observer};
    if (virtualKeyboard) args.push_back(kVirtualKeyboardFlag);
    pid_ = spawnAsCompositorUser(
        args, {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_, "WAYLAND_DISPLAY=" + kSocket}, -1,
        log_);
    // wev is Mir's child, but leaves with it only when told to: it is ended by its process id.
    if (auto line = report_->waitFor("observer ", 60s)) observer_ = std::atoi(line->c_str() + 9);
    // The seat has a keyboard from the start: wev's window is focused once it is up.
    if (!report_->waitForFocus(60s)) {
      stop();
      throw std::runtime_error("Mir did not start a focused wev within 60 s; its log: " + log());
    }
  }
  Mir(const Mir&) = delete;
  Mir& operator=(const Mir&) = delete;
  ~Mir() {
    stop();
    ::close(out_);
    removeRuntimeFolder(runtime_);
  }

  void stop() {
    if (observer_ > 0) ::kill(observer_, SIGTERM);
    observer_ = -1;
    endSpawned(pid_);
    pid_ = -1;
  }

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + kSocket});
    return more;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  WevReport& report() { return *report_; }

 private:
  std::string runtime_;
  std::string log_;
  pid_t pid_ = -1;
  pid_t observer_ = -1;
  int out_ = -1;
  std::unique_ptr<WevReport> report_;
};

// Waits until some key was pressed and the last event of every key is its release; false after
// timeout. A tap of a key already down shows as a second press, which the release then ends.
bool waitForEveryKeyUp(WevReport& report, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::map<unsigned, bool> down;
    for (const auto& e : report.events()) down[e.code] = e.down;
    if (!down.empty() && std::none_of(down.begin(), down.end(), [](auto& k) { return k.second; }))
      return true;
    if (!report.waitForKeys(report.events().size() + 1, deadline - Clock::now())) return false;
  }
}

std::string keysDown(const std::vector<KeyEvent>& events) {
  std::map<std::string, bool> down;
  for (const auto& e : events) down[e.sym] = e.down;
  std::string left;
  for (const auto& [sym, isDown] : down) {
    if (isDown) left += sym + " ";
  }
  return left;
}

// Mir exists from Debian 13 on: where it cannot run headless, its tests skip, in CI too.
class MirTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!haveHeadlessMir()) {
      GTEST_SKIP() << "no headless Mir (miral-shell, mir-platform-graphics-virtual): scripts/"
                      "setup.sh test installs it where the release has it (Debian 13 and later)";
    }
    requireTools({"wev", "stdbuf"});
    if (HasFatalFailure() || IsSkipped()) return;
    takeInGuardians();
  }

  void startMir(bool virtualKeyboard = true) { mir_ = std::make_unique<Mir>(virtualKeyboard); }

  std::unique_ptr<Mir> mir_;
};

// Every key of the vocabulary lands on the key of the same position of a US keyboard, the slash
// key for Undef; codes outside the vocabulary post nothing.
TEST_F(MirTest, EveryKeyCodeLandsOnItsUsKeyboardPosition) {
  startMir();
  for (const auto& entry : mir_->env()) {
    auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  ::unsetenv("OUTPUT_KEYBOARD_SERVER");
  {
    auto kb = platform::openKeyEvents(platform::Scope());
    ASSERT_NE(kb, nullptr);
    for (int64_t code = -1; code <= 200; ++code) {
      kb->post(code, true);
      kb->post(code, false);
    }
    kb->flush();
  }
  ASSERT_TRUE(mir_->report().waitForKeys(kUsKeyEvents, 20s))
      << describe(mir_->report().events()) << "\nMir's log: " << mir_->log();
  // The last event's symbol, on the line after it.
  mir_->report().waitFor("sym:", 5s);
  expectEveryKeyOnItsUsKey(mir_->report().events());
}

// Without the flag Mir offers no virtual keyboard; the report says which flag offers it.
TEST_F(MirTest, WithoutTheVirtualKeyboardTheReportNamesTheFlag) {
  startMir(false);
  Program keytick(mir_->env({"OUTPUT_KEYBOARD=true"}));
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(), "panic: Wayland display \"" + kSocket +
                                "\" is Mir, which offers the virtual keyboard only when started "
                                "with " +
                                kVirtualKeyboardFlag +
                                "; start it so, or set OUTPUT_KEYBOARD_SERVER=x11 to post to X11 "
                                "windows through XWayland\n");
}

// An orderly stop lifts the keys itself, and Mir confirms it: the guardian finds nothing left.
TEST_F(MirTest, OrderlyStopLiftsTheKeysItselfAndTheGuardianEndsWithIt) {
  startMir();
  Program keytick(mir_->env({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=200ms"}));
  ASSERT_TRUE(mir_->report().waitForDowns(3, 20s)) << describe(mir_->report().events());
  Guardian guardian(keytick);
  EXPECT_EQ(guardian.command(), kGuardianCommand);
  expectShutdownOn(keytick, SIGINT);
  EXPECT_EQ(guardian.wait(10s), 0) << "the guardian found keys to release, or did not end";
  EXPECT_TRUE(waitForEveryKeyUp(mir_->report(), 10s))
      << "left down: " << keysDown(mir_->report().events());
}

// Mir keeps the keys of a killed client down, and lifts them only for a press and release from
// another keyboard: the guardian's. A weights file of one letter, held from tick to tick.
TEST_F(MirTest, KillNineLeavesNoKeyDown) {
  startMir();
  std::string weights = writeTempFile("w.yaml", "k: 1\n");
  Program keytick(mir_->env({"OUTPUT_KEYBOARD=true", "INPUT_RANDOM_WEIGHT_FILE=" + weights}));
  ASSERT_TRUE(mir_->report().waitForDowns(2, 20s)) << describe(mir_->report().events());
  Guardian guardian(keytick);
  keytick.signal(SIGKILL);
  EXPECT_EQ(keytick.wait(), 128 + SIGKILL);
  EXPECT_EQ(guardian.wait(20s), 1) << "the guardian did not release, or did not end";
  EXPECT_TRUE(waitForEveryKeyUp(mir_->report(), 10s))
      << "left down: " << keysDown(mir_->report().events()) << describe(mir_->report().events());
}

}  // namespace
}  // namespace keytick::test
