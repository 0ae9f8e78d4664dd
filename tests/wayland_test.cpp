// Key events on a real Wayland compositor: a headless sway of its own, keytick posting through
// the virtual keyboard, and wev (started by sway, so that it has the keyboard focus) reporting
// every key event its window receives. sway refuses to run as root; under root the compositor
// and the observer run as nobody, with a runtime folder of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string_view>

#include "device/output/key/key.hpp"
#include "compositor.hpp"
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
    pid_ = spawnAsCompositorUser({"sway", "-c", config},
                                 {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_,
                                  "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                                  "WLR_RENDERER=pixman"},
                                 -1, out[1], log_);
    ::close(out[1]);
    wev_ = std::make_unique<WevReport>(out[0]);
    // wev is not sway's child (sway's exec detaches it), so it is ended by its process id.
    if (auto line = wev_->waitFor("observer ", 30s)) observer_ = std::atoi(line->c_str() + 9);
    // wev's window is up, and has the focus: the seat has no keyboard yet, so the enter event
    // comes when keytick's keyboard appears.
    if (!wev_->waitFor("xdg_surface] configure", 30s)) {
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
    std::filesystem::remove_all(runtime_);
  }

  // Ends the compositor (and with it wev).
  void stop() {
    if (observer_ > 0) ::kill(observer_, SIGTERM);
    observer_ = -1;
    endProcess(&pid_);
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
  WevReport& wev() { return *wev_; }

 private:
  std::string runtime_;
  std::string log_;
  std::string socket_;
  pid_t pid_ = -1;
  pid_t observer_ = -1;
  std::unique_ptr<WevReport> wev_;
};

// sway and wev are part of the test set-up: CI must have them, elsewhere their absence skips.
class CompositorTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string tool = missingTool({"sway", "wev", "stdbuf"}); !tool.empty()) {
      if (inCi()) FAIL() << tool << " is not on PATH; scripts/setup.sh test installs it";
      GTEST_SKIP() << tool << " is not on PATH; install sway and wev (scripts/setup.sh test)";
    }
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
    ASSERT_TRUE(sway_->wev().waitForFocus(20s));
    for (int64_t code = -1; code <= 200; ++code) {
      kb->post(code, true);
      kb->post(code, false);
    }
    kb->flush();
  }
  auto events = sway_->wev().keysUntilKeyboardGone(20s);

  std::vector<std::pair<key::Key, std::string>> want;  // in order of code
  for (char c : std::string_view("abcdefghijklmnopqrstuvwxyz1234567890")) {
    want.emplace_back(key::FromChar(static_cast<uint8_t>(c)), std::string(1, c));
  }
  want.emplace_back(key::Undef, "slash");
  std::sort(want.begin(), want.end());
  ASSERT_EQ(events.size(), 2 * want.size()) << describe(events);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("macOS code " + std::to_string(want[i].first));
    EXPECT_TRUE(events[2 * i].down && !events[2 * i + 1].down);
    EXPECT_EQ(events[2 * i].sym, want[i].second);
    EXPECT_EQ(events[2 * i + 1].sym, want[i].second);
  }
}

// Ticks of 200 ms, so that the events of one tick stand apart from the next.
TEST_F(CompositorTest, EachTickLiftsTheLastKeySetThenPressesTheNewOne) {
  auto start = Clock::now();
  Program keytick(env({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=200ms"}));
  ASSERT_TRUE(sway_->wev().waitForFocus(20s));
  EXPECT_TRUE(sway_->wev().waitForDowns(12, 20s)) << "keytick pressed too few keys";
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  std::string err = keytick.rest();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n)")))
      << err;
  auto events = sway_->wev().keysUntilKeyboardGone(20s);
  ASSERT_FALSE(events.empty());
  const std::set<std::string> letters = {"a", "b", "c", "d", "e", "f", "g"};
  for (const auto& e : events) {
    EXPECT_GE(e.arrival - start, 2s) << "an event within the hold-off: " << describe(events);
    EXPECT_TRUE(letters.count(e.sym)) << "not a key of a-g: " << e.sym;
  }
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);

  std::vector<std::vector<KeyEvent>> batches;
  for (size_t i = 0; i < events.size(); ++i) {
    bool newTick = i == 0 || events[i].time - events[i - 1].time > 100 ||
                   (!events[i].down && events[i - 1].down);
    if (newTick) batches.emplace_back();
    batches.back().push_back(events[i]);
  }
  EXPECT_GE(batches.size(), 6u) << describe(events);
  // The compositor passes on the release of a key that is down only, so a tick's releases are
  // the keys the tick before pressed; the lifts of keys already up (after a tick that held
  // nothing) do not show.
  std::set<std::string> pressedLast;
  for (const auto& batch : batches) {
    std::set<std::string> ups, downs;
    for (const auto& e : batch) (e.down ? downs : ups).insert(e.sym);
    EXPECT_EQ(ups, pressedLast) << describe(batch);
    if (!downs.empty()) {
      EXPECT_TRUE(std::includes(downs.begin(), downs.end(), pressedLast.begin(), pressedLast.end()))
          << describe(batch);
      EXPECT_LE(downs.size(), pressedLast.size() + 1) << describe(batch);
    }
    pressedLast = downs;
  }
  EXPECT_TRUE(std::none_of(batches.back().begin(), batches.back().end(), [](const KeyEvent& e) {
    return e.down;
  })) << describe(batches.back());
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
    ASSERT_TRUE(sway_->wev().waitForFocus(20s));
    ASSERT_TRUE(sway_->wev().waitForDowns(2, 20s));
    keytick.signal(SIGINT);
    EXPECT_EQ(keytick.wait(), 0);
    EXPECT_EQ(keytick.rest().find("panic"), std::string::npos);
    auto events = sway_->wev().keysUntilKeyboardGone(20s);
    for (const auto& e : events) EXPECT_EQ(e.sym, row.sym) << describe(events);
    EXPECT_EQ(keysLeftDown(events), "") << describe(events);
    sway_.reset();
  }
}

// The compositor goes away while keytick runs: one line, exit 2, and the terminal given back.
TEST_F(CompositorTest, LostCompositorIsFatalAndRestoresTheTerminal) {
  Program keytick(env({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}), Terminal::Pseudo);
  ASSERT_TRUE(sway_->wev().waitForFocus(20s));
  keytick.type("k");
  ASSERT_TRUE(sway_->wev().waitForDowns(1, 20s));
  std::string socket = sway_->socket();
  sway_->stop();
  keytick.type("j");  // the next tick writes to the lost connection
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(), "panic: lost the connection to Wayland display \"" + socket + "\"\n");
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
  EXPECT_EQ(keytick.mode().c_cc[VMIN], keytick.initialMode().c_cc[VMIN]);
}

TEST(WaylandServer, WithoutAnyWayToPostKeysIsFatalAndSaysWhatToDo) {
  SeatOnlyCompositor server;
  Program keytick({"OUTPUT_KEYBOARD=true", "XDG_RUNTIME_DIR=" + server.runtime(),
                   "WAYLAND_DISPLAY=wayland-seat-only"});
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(),
            "panic: Wayland display \"wayland-seat-only\" offers no way to post key events (no "
            "virtual keyboard, no KDE fake input, no GNOME remote desktop); set "
            "OUTPUT_KEYBOARD_SERVER=x11 to post to X11 windows through XWayland\n");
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
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_TRUE(
      std::regex_match(keytick.rest(), std::regex(R"(\d{4}/\d\d/\d\d [\d:]{8} shutdown\n)")));
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
  EXPECT_EQ(keytick.mode().c_cc[VMIN], keytick.initialMode().c_cc[VMIN]);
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
