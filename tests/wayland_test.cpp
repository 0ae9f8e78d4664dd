// Key events on a real Wayland compositor: a headless sway of its own, keytick posting through
// the virtual keyboard, and wev (started by sway, so that it has the keyboard focus) reporting
// every key event its window receives. sway refuses to run as root; under root the compositor
// and the observer run as nobody, with a runtime folder of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "compositor.hpp"
#include "device/output/key/key.hpp"
#include "harness.hpp"
#include "platform/key_events/key_events.hpp"

namespace keytick::test {
namespace {

// A headless sway on the first free socket; its configuration starts wev, whose report comes
// back on sway's standard output (sway's own log goes to standard error, kept in a file).
class Sway {
 public:
  Sway() : runtime_(runtimeFolder()) {
    std::string observer = runtime_ + "/observer";
    std::ofstream(observer) << "#!/bin/sh\necho observer $$\n"
                            << "exec stdbuf -oL wev -f wl_keyboard -f wl_seat -f xdg_surface\n";
    ::chmod(observer.c_str(), 0755);
    std::string config = runtime_ + "/config";
    std::ofstream(config) << "output HEADLESS-1 resolution 640x480\n"
                          << "xwayland disable\n"
                          << "exec " << observer << "\n";
    ::chmod(config.c_str(), 0644);
    log_ = runtime_ + "/sway.log";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawnAsCompositorUser(
        {"sway", "-c", config},
        {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_, "WLR_BACKENDS=headless",
         "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
        out[1], log_);
    ::close(out[1]);
    out_ = out[0];
    report_ = std::make_unique<WevReport>(out_);
    // wev is not sway's child (sway's exec detaches it), so it is ended by its process id.
    if (auto line = report_->waitFor("observer ", 30s)) observer_ = std::atoi(line->c_str() + 9);
    // wev's window is up, and has the focus: the seat has no keyboard yet, so the enter event
    // comes when keytick's keyboard appears.
    if (!report_->waitFor("xdg_surface] configure", 30s)) {
      stop();
      throw std::runtime_error("sway did not start wev within 30 s; its log: " + log());
    }
    for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
      std::string name = entry.path().filename();
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket_ = name;
    }
    if (socket_.empty()) {
      stop();
      throw std::runtime_error("no socket in " + runtime_);
    }
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;
  ~Sway() {
    stop();
    ::close(out_);
    std::filesystem::remove_all(runtime_);
  }

  // Ends the compositor (and with it wev).
  void stop() {
    if (observer_ > 0) ::kill(observer_, SIGTERM);
    observer_ = -1;
    if (pid_ < 0) return;
    endSpawned(pid_);
    pid_ = -1;
  }

  // The environment that reaches this compositor.
  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + socket_};
  }
  const std::string& socket() const { return socket_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool waitForFocus(Clock::duration timeout) { return report_->waitForFocus(timeout); }
  // Key events reported by wev, until the seat has no keyboard any more (the virtual keyboard
  // is gone, after its last events; the seat had no keyboard before it either) or timeout.
  std::vector<KeyEvent> keysUntilKeyboardGone(Clock::duration timeout) {
    return report_->keysUntilSeatLoses("keyboard", timeout);
  }
  bool waitForDowns(size_t n, Clock::duration timeout) { return report_->waitForDowns(n, timeout); }

 private:
  std::string runtime_;
  std::string log_;
  std::string socket_;
  pid_t pid_ = -1;
  pid_t observer_ = -1;
  int out_ = -1;
  std::unique_ptr<WevReport> report_;
};

// sway and wev are part of the test set-up: CI must have them, elsewhere their absence skips.
class CompositorTest : public testing::Test {
 protected:
  void SetUp() override {
    requireTools({"sway", "wev", "stdbuf"});
    if (HasFatalFailure() || IsSkipped()) return;
    sway_ = std::make_unique<Sway>();
  }

  std::vector<std::string> env(std::vector<std::string> more) const {
    auto all = sway_->env();
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  std::unique_ptr<Sway> sway_;
};

// Every key of the vocabulary lands on the key of the same position of a US keyboard, the slash
// key for Undef; codes outside the vocabulary post nothing.
TEST_F(CompositorTest, EveryKeyCodeLandsOnItsUsKeyboardPosition) {
  for (const auto& entry : sway_->env()) {
    auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  ::unsetenv("OUTPUT_KEYBOARD_SERVER");
  {
    auto kb = platform::openKeyEvents(platform::Scope());
    ASSERT_NE(kb, nullptr);
    // wev takes the new keyboard only once told of it; keys sent before would not reach it.
    ASSERT_TRUE(sway_->waitForFocus(20s));
    for (int64_t code = -1; code <= 200; ++code) {
      kb->post(code, true);
      kb->post(code, false);
    }
    kb->flush();
  }
  auto events = sway_->keysUntilKeyboardGone(20s);

  expectEveryKeyOnItsUsKey(events);
}

// Ticks of 200 ms, so that the events of one tick stand apart from the next.
TEST_F(CompositorTest, EachTickLiftsTheLastKeySetThenPressesTheNewOne) {
  auto start = Clock::now();
  Program keytick(env({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=200ms"}));
  ASSERT_TRUE(sway_->waitForFocus(20s));
  EXPECT_TRUE(sway_->waitForDowns(12, 20s)) << "keytick pressed too few keys";
  // sway lets go of the keys of a client that is gone: the guardian is dismissed.
  EXPECT_EQ(childrenOf(keytick.pid()), std::vector<pid_t>());
  expectShutdownOn(keytick, SIGINT);
  auto events = sway_->keysUntilKeyboardGone(20s);
  expectEachTickLiftsTheLastSet(events, start);
  EXPECT_EQ(sway_->log().find("protocol error"), std::string::npos) << sway_->log();
}

// With only WAYLAND_DISPLAY set, a weights file of one character: that key, pressed and
// released in turn, and nothing else; a character without a key is pressed as the slash key.
TEST_F(CompositorTest, WeightsFileKeysLandOnTheirKeys) {
  struct Row {
    std::string weights;
    std::string sym;
  } rows[] = {{"k: 1\n", "k"}, {"\"!\": 1\n", "slash"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.weights);
    if (!sway_) sway_ = std::make_unique<Sway>();
    Program keytick(env({"OUTPUT_KEYBOARD=true",
                         "INPUT_RANDOM_WEIGHT_FILE=" + writeTempFile("w.yaml", row.weights)}));
    ASSERT_TRUE(sway_->waitForFocus(20s));
    ASSERT_TRUE(sway_->waitForDowns(2, 20s));
    keytick.signal(SIGINT);
    EXPECT_EQ(keytick.wait(), 0);
    EXPECT_EQ(keytick.rest().find("panic"), std::string::npos);
    auto events = sway_->keysUntilKeyboardGone(20s);
    for (const auto& e : events) EXPECT_EQ(e.sym, row.sym) << describe(events);
    EXPECT_EQ(keysLeftDown(events), "") << describe(events);
    sway_.reset();
  }
}

// The compositor goes away while keytick runs: one line, exit 2, and the terminal given back.
TEST_F(CompositorTest, LostCompositorIsFatalAndRestoresTheTerminal) {
  Program keytick(env({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}), Terminal::Pseudo);
  ASSERT_TRUE(sway_->waitForFocus(20s));
  keytick.type("k");
  ASSERT_TRUE(sway_->waitForDowns(1, 20s));
  std::string socket = sway_->socket();
  sway_->stop();
  keytick.type("j");  // the next tick writes to the lost connection
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(), "panic: lost the connection to Wayland display \"" + socket + "\"\n");
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
  EXPECT_EQ(keytick.mode().c_cc[VMIN], keytick.initialMode().c_cc[VMIN]);
}

// Globals that a compositor of the test's own advertises by name only (keytick never binds
// them): the server-side decorations of KDE that wlroots compositors offer too, and KWin's fake
// input of a version without key events.
const wl_interface kDecorations = {
    "org_kde_kwin_server_decoration_manager", 1, 0, nullptr, 0, nullptr};
const wl_interface kFakeInput3 = {"org_kde_kwin_fake_input", 3, 0, nullptr, 0, nullptr};

// Compositors without a way keytick can take; no session bus for GNOME's.
TEST(WaylandServer, WithoutAUsableWayIsFatalAndSaysWhatToDo) {
  struct Row {
    const wl_interface* other;
    std::string report;
  } rows[] = {
      // Decorations alone do not make a compositor KWin.
      {&kDecorations,
       "panic: Wayland display \"wayland-seat-only\" offers no way to post key events (no virtual "
       "keyboard, no KDE fake input, no GNOME remote desktop); set OUTPUT_KEYBOARD_SERVER=x11 to "
       "post to X11 windows through XWayland\n"},
      {&kFakeInput3,
       "panic: Wayland display \"wayland-seat-only\" offers KDE's fake input version 3, without "
       "key events (version 4)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.other->name);
    // A build without KDE's layer says it has none instead.
    if (row.other == &kFakeInput3 && !KEYTICK_HAVE_KDE) continue;
    SeatOnlyCompositor server(row.other);
    Program keytick({"OUTPUT_KEYBOARD=true", "XDG_RUNTIME_DIR=" + server.runtime(),
                     "WAYLAND_DISPLAY=wayland-seat-only"});
    EXPECT_EQ(keytick.wait(), 2);
    EXPECT_EQ(keytick.rest(), row.report);
  }
}

// A compositor that accepts the connection and never answers: Ctrl-C still stops keytick in
// order, terminal given back.
TEST(WaylandServer, InterruptWhileConnectingToASilentCompositorStopsInOrder) {
  std::string runtime = runtimeFolder();
  SilentServer server(runtime + "/wayland-silent");
  Program keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true", "XDG_RUNTIME_DIR=" + runtime,
                   "WAYLAND_DISPLAY=wayland-silent"},
                  Terminal::Pseudo);
  ASSERT_TRUE(server.accept(20s)) << "keytick did not connect";
  expectShutdownOn(keytick, SIGINT);
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
  EXPECT_EQ(keytick.mode().c_cc[VMIN], keytick.initialMode().c_cc[VMIN]);
  std::filesystem::remove_all(runtime);
}

// A compositor that answers whoever connects with wl_display's error event (object 1, code,
// message), in the wire form, and keeps the connection open until the object goes.
class ErrorCompositor {
 public:
  ErrorCompositor(const std::string& path, uint32_t code, std::string_view message) {
    std::vector<uint32_t> words = {1, 0, 1, code, static_cast<uint32_t>(message.size() + 1)};
    words.resize(words.size() + (message.size() + 1 + 3) / 4);
    std::memcpy(&words[5], message.data(), message.size());
    words[1] = static_cast<uint32_t>(words.size() * 4) << 16;  // size, opcode 0
    event_.assign(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen at " + path);
    }
  }
  ErrorCompositor(const ErrorCompositor&) = delete;
  ErrorCompositor& operator=(const ErrorCompositor&) = delete;
  ~ErrorCompositor() {
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
  }

  // Takes a connection and sends the error on it; false after timeout.
  bool answer(Clock::duration timeout) {
    pollfd p{listener_, POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (::poll(&p, 1, static_cast<int>(ms)) != 1) return false;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0 &&
           ::write(client_, event_.data(), event_.size()) == static_cast<ssize_t>(event_.size());
  }

 private:
  std::string event_;
  int listener_ = -1;
  int client_ = -1;
};

// The compositor's reason reaches the user only inside keytick's one line, quoted: neither its
// newline nor its escape sequences (a screen cleared, the window's title set) come out raw, and
// libwayland's own report of it stays off the terminal.
TEST(WaylandServer, ProtocolErrorIsOneLineWithTheReasonQuoted) {
  std::string runtime = runtimeFolder();
  ErrorCompositor server(runtime + "/wayland-error", 3, "bad\nthing \x1b[2J\x1b]0;owned\x07");
  Program keytick(
      {"OUTPUT_KEYBOARD=true", "XDG_RUNTIME_DIR=" + runtime, "WAYLAND_DISPLAY=wayland-error"});
  ASSERT_TRUE(server.answer(20s)) << "keytick did not connect";
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(),
            "panic: lost the connection to Wayland display \"wayland-error\": protocol error 3 "
            "on wl_display@1: \"bad\\nthing \\x1b[2J\\x1b]0;owned\\a\"\n");
  std::filesystem::remove_all(runtime);
}

// Which server OUTPUT_KEYBOARD_SERVER and WAYLAND_DISPLAY choose, shown by the report of a server
// that is not there. Needs no server.
TEST(KeyboardServer, ChoiceFollowsTheEnvironment) {
  std::string runtime = runtimeFolder();
  std::string xdg = "XDG_RUNTIME_DIR=" + runtime;
  const std::string noX = "panic: cannot open display \":59999\"\n";
  const std::string noWayland =
      "panic: cannot connect to Wayland display \"wayland-77\": no such file or directory\n";
  const std::string badChoice =
      "panic: OUTPUT_KEYBOARD_SERVER must be \"wayland\" or \"x11\", not ";
  struct Row {
    std::vector<std::string> env;
    std::string report;
  } rows[] = {
      {{xdg, "WAYLAND_DISPLAY=wayland-77", "DISPLAY=:59999"}, noWayland},
      {{xdg, "WAYLAND_DISPLAY=wayland-77", "DISPLAY=:59999", "OUTPUT_KEYBOARD_SERVER="}, noWayland},
      {{xdg, "WAYLAND_DISPLAY=wayland-77", "DISPLAY=:59999", "OUTPUT_KEYBOARD_SERVER=x11"}, noX},
      {{xdg, "DISPLAY=:59999", "OUTPUT_KEYBOARD_SERVER=wayland", "WAYLAND_DISPLAY=wayland-77"},
       noWayland},
      // An empty WAYLAND_DISPLAY names no session.
      {{xdg, "WAYLAND_DISPLAY=", "DISPLAY=:59999"}, noX},
      {{xdg, "DISPLAY=:59999"}, noX},
      // Chosen by name without a name: libwayland's default socket.
      {{xdg, "OUTPUT_KEYBOARD_SERVER=wayland"},
       "panic: cannot connect to Wayland display \"wayland-0\": no such file or directory\n"},
      {{"OUTPUT_KEYBOARD_SERVER=wayland", "WAYLAND_DISPLAY=wayland-77"},
       "panic: cannot connect to Wayland display \"wayland-77\": XDG_RUNTIME_DIR is not set\n"},
      {{"OUTPUT_KEYBOARD_SERVER=Wayland"}, badChoice + "\"Wayland\"\n"},
      {{"OUTPUT_KEYBOARD_SERVER=xorg", "DISPLAY=:59999"}, badChoice + "\"xorg\"\n"},
  };
  for (auto& row : rows) {
    row.env.push_back("OUTPUT_KEYBOARD=true");
    Program keytick(row.env);
    EXPECT_EQ(keytick.wait(), 2) << row.report;
    EXPECT_EQ(keytick.rest(), row.report);
  }
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace keytick::test
