// Key events on a real Wayland compositor: a headless sway of its own, keytick posting through
// the virtual keyboard, and wev (started by sway, so that it has the keyboard focus) reporting
// every key event its window receives. sway refuses to run as root; under root the compositor
// and the observer run as nobody, with a runtime folder of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include "device/output/key/key.hpp"
#include "harness.hpp"
#include "platform/key_events/key_events.hpp"

namespace keytick::test {
namespace {

constexpr uid_t kNobody = 65534;

// A fresh folder, mode 0700, owned by the user the compositor runs as.
std::string runtimeFolder() {
  char pattern[] = "/tmp/keytick-wayland-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  if (::geteuid() == 0 && ::chown(pattern, kNobody, kNobody) != 0) {
    throw std::runtime_error("chown failed");
  }
  return pattern;
}

struct KeyEvent {
  bool down;
  unsigned code;    // the Linux input event code
  std::string sym;  // the key symbol's name in the observer's keymap
  unsigned time;    // milliseconds, as stamped by keytick
  Clock::time_point arrival;
};

std::string describe(const std::vector<KeyEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    text += (e.down ? "down " : "up ") + e.sym + " @" + std::to_string(e.time) + "ms, ";
  }
  return text.empty() ? "no events" : text;
}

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
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setsid();
      int null = ::open("/dev/null", O_RDONLY);
      int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      std::string runtime = "XDG_RUNTIME_DIR=" + runtime_;
      std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
      std::vector<std::string> env = {runtime,
                                      path,
                                      "HOME=" + runtime_,
                                      "WLR_BACKENDS=headless",
                                      "WLR_LIBINPUT_NO_DEVICES=1",
                                      "WLR_RENDERER=pixman"};
      std::vector<std::string> args;
      if (::geteuid() == 0) {
        args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      }
      args.insert(args.end(), {"sway", "-c", config});
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // wev is not sway's child (sway's exec detaches it), so it is ended by its process id.
    if (auto line = waitFor("observer ", 30s)) observer_ = std::atoi(line->c_str() + 9);
    // wev's window is up, and has the focus: the seat has no keyboard yet, so the enter event
    // comes when keytick's keyboard appears.
    if (!waitFor("xdg_surface] configure", 30s)) {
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
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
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

  // Waits until wev's window has the keyboard focus; false after timeout.
  bool waitForFocus(Clock::duration timeout) {
    return waitFor("wl_keyboard] enter:", timeout).has_value();
  }

  // Key events reported by wev, until the seat has no keyboard any more (the virtual keyboard
  // is gone, after its last events) or timeout.
  std::vector<KeyEvent> keysUntilKeyboardGone(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    // The seat had no keyboard before keytick's either: only a loss after a gain counts.
    while (!keyboardGone_ && readLine(deadline)) {
    }
    return events_;
  }

  // Waits until n key presses have been reported; false after timeout.
  bool waitForDowns(size_t n, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (downs_ < n) {
      if (!readLine(deadline)) return false;
    }
    return true;
  }

 private:
  // The next line of wev's report that holds marker; nullopt after timeout.
  std::optional<std::string> waitFor(std::string_view marker, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto line = readLine(deadline);
      if (!line || line->find(marker) != std::string::npos) return line;
    }
  }

  // The next line of wev's report, taking key events as they pass; nullopt at the deadline.
  std::optional<std::string> readLine(Clock::time_point deadline) {
    static const std::regex key(R"(\] key: serial: \d+; time: (\d+); key: (\d+); state: (\d))");
    static const std::regex sym(R"(^\s+sym: (\S+))");
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        std::smatch m;
        if (std::regex_search(line, m, key)) {
          events_.push_back({m[3] == "1", static_cast<unsigned>(std::stoul(m[2])), "",
                             static_cast<unsigned>(std::stoul(m[1])), Clock::now()});
          if (events_.back().down) ++downs_;
        } else if (std::regex_search(line, m, sym) && !events_.empty()) {
          events_.back().sym = m[1];
        } else if (line.find("wl_seat] capabilities:") != std::string::npos) {
          bool keyboard = line.find("keyboard") != std::string::npos;
          keyboardGone_ = hadKeyboard_ && !keyboard;
          hadKeyboard_ = hadKeyboard_ || keyboard;
        }
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string runtime_;
  std::string log_;
  std::string socket_;
  pid_t pid_ = -1;
  pid_t observer_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<KeyEvent> events_;
  size_t downs_ = 0;
  bool hadKeyboard_ = false;
  bool keyboardGone_ = false;
};

// The keys still down after the events, or a press of a key already down.
std::string keysLeftDown(const std::vector<KeyEvent>& events) {
  std::set<std::string> down;
  for (const auto& e : events) {
    if (e.down && !down.insert(e.sym).second) return "pressed again while down: " + e.sym;
    if (!e.down) down.erase(e.sym);
  }
  std::string left;
  for (const auto& k : down) left += k + " ";
  return left;
}

// sway and wev are part of the test set-up: CI must have them, elsewhere their absence skips.
class CompositorTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sway", "wev", "stdbuf"}) {
      if (!findOnPath(tool).empty()) continue;
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") {
        FAIL() << tool << " is not on PATH; scripts/setup.sh test installs it";
      }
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
    ASSERT_TRUE(sway_->waitForFocus(20s));
    for (int64_t code = -1; code <= 200; ++code) {
      kb->post(code, true);
      kb->post(code, false);
    }
    kb->flush();
  }
  auto events = sway_->keysUntilKeyboardGone(20s);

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
  ASSERT_TRUE(sway_->waitForFocus(20s));
  EXPECT_TRUE(sway_->waitForDowns(12, 20s)) << "keytick pressed too few keys";
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  std::string err = keytick.rest();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n)")))
      << err;
  auto events = sway_->keysUntilKeyboardGone(20s);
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

// A compositor of the test's own that offers a seat and nothing else, as GNOME and KDE do.
class SeatOnlyCompositor {
 public:
  SeatOnlyCompositor() : runtime_(runtimeFolder()), display_(wl_display_create()) {
    // wl_display_add_socket places the socket in XDG_RUNTIME_DIR.
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    if (wl_display_add_socket(display_, "wayland-seat-only") != 0) {
      throw std::runtime_error("cannot add a socket in " + runtime_);
    }
    wl_global_create(display_, &wl_seat_interface, 1, nullptr,
                     [](wl_client* client, void*, uint32_t version, uint32_t id) {
                       wl_resource_create(client, &wl_seat_interface, static_cast<int>(version),
                                          id);
                     });
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  SeatOnlyCompositor(const SeatOnlyCompositor&) = delete;
  SeatOnlyCompositor& operator=(const SeatOnlyCompositor&) = delete;
  ~SeatOnlyCompositor() {
    // wl_display_terminate is safe from another thread: it writes to the loop's wake-up.
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy(display_);
    std::filesystem::remove_all(runtime_);
  }

  const std::string& runtime() const { return runtime_; }

 private:
  std::string runtime_;
  wl_display* display_;
  std::thread thread_;
};

TEST(WaylandServer, WithoutTheVirtualKeyboardIsFatalAndSaysWhatToDo) {
  SeatOnlyCompositor server;
  Program keytick({"OUTPUT_KEYBOARD=true", "XDG_RUNTIME_DIR=" + server.runtime(),
                   "WAYLAND_DISPLAY=wayland-seat-only"});
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(),
            "panic: Wayland display \"wayland-seat-only\" offers no virtual keyboard; set "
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
