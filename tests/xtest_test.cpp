// Key events on a real X server: Xvfb on a free display, keytick posting through XTest, and an
// X client of the test's own that records every key event the server processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "device/output/key/key.hpp"
#include "harness.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/key_events.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace keytick::test {
namespace {

// An Xvfb of its own on the first free display; it ends with this object or with the test.
class Xvfb {
 public:
  Xvfb(const std::string& binary, const std::vector<std::string>& extraArgs) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(ready[1], 3);  // without close-on-exec, for -displayfd
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<std::string> args = {binary,     "-displayfd", "3", "-nolisten", "tcp",
                                       "-noreset", "-screen",    "0", "320x240x24"};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    auto deadline = Clock::now() + 20s;
    while (number.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{ready[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
      char chunk[16];
      ssize_t n = ::read(ready[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      number.append(chunk, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
      throw std::runtime_error("Xvfb did not report a display within 20 s");
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  const std::string& display() const { return display_; }
  void signal(int sig) const { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct KeyEvent {
  bool down;
  unsigned keycode;
  Time serverTime;  // milliseconds, as stamped by the server
  Clock::time_point arrival;
};

std::string describe(const std::vector<KeyEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    text += (e.down ? "down " : "up ") + std::to_string(e.keycode) + " @" +
            std::to_string(e.serverTime) + "ms, ";
  }
  return text.empty() ? "no events" : text;
}

// Records every key press and release that the server processes, from any client and whatever
// has the focus (XInput2 raw events on the root window), on a thread of its own. The recording
// runs from the constructor until stop().
class Recorder {
 public:
  explicit Recorder(const std::string& display) {
    // The facility under test may open its own connection while the thread reads this one.
    XInitThreads();
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    int event, error, major = 2, minor = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      throw std::runtime_error(display + " has no XInput2");
    }
    // A key held longer than the repeat delay would otherwise add presses of its own.
    XAutoRepeatOff(display_);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    // Every event the server processes from here on is recorded.
    XSync(display_, False);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { run(); });
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    stop();
    XCloseDisplay(display_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // Waits until at least n key presses have been recorded; false after timeout.
  bool waitForDowns(size_t n, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return downs_ >= n; });
  }

  // Waits until the events recorded so far satisfy done; false after timeout.
  bool waitFor(const std::function<bool(const std::vector<KeyEvent>&)>& done,
               Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // Ends the recording after every event that the server processed before it, and returns all.
  // A client whose connection is closed has had all its requests processed: XCloseDisplay
  // waits for the answer to a round trip.
  std::vector<KeyEvent> stop() {
    if (thread_.joinable()) {
      platform::writeAll(stop_[1], "x");
      thread_.join();
    }
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The key symbol at a keycode of the server's keyboard map, without modifiers; after stop().
  KeySym keysym(unsigned keycode) const {
    return XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
  }

 private:
  void run() {
    int fd = ConnectionNumber(display_);
    for (;;) {
      while (XPending(display_) > 0) take();
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd, &readable);
      FD_SET(stop_[0], &readable);
      if (::select(std::max(fd, stop_[0]) + 1, &readable, nullptr, nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("select failed");
      }
      if (FD_ISSET(stop_[0], &readable)) {
        // Events the server made before it answers this round trip arrive before the answer.
        XSync(display_, False);
        while (XPending(display_) > 0) take();
        return;
      }
    }
  }

  void take() {
    XEvent event;
    XNextEvent(display_, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
        !XGetEventData(display_, cookie)) {
      return;
    }
    if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      std::lock_guard lock(mutex_);
      events_.push_back({cookie->evtype == XI_RawKeyPress, static_cast<unsigned>(raw->detail),
                         raw->time, Clock::now()});
      if (cookie->evtype == XI_RawKeyPress) ++downs_;
      changed_.notify_all();
    }
    XFreeEventData(display_, cookie);
  }

  Display* display_ = nullptr;
  int opcode_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KeyEvent> events_;
  size_t downs_ = 0;
};

// X keycodes of the letters a to g on a US keyboard: Linux input event codes plus 8.
const std::set<unsigned> kLetterKeycodes = {38, 56, 54, 40, 26, 41, 42};

// The keycodes still down after the events, or a description of a press of a key already down
// (which would mean a key-up went missing).
std::string keysLeftDown(const std::vector<KeyEvent>& events) {
  std::set<unsigned> down;
  for (const auto& e : events) {
    if (e.down && !down.insert(e.keycode).second) {
      return "pressed again while down: " + std::to_string(e.keycode);
    }
    if (!e.down) down.erase(e.keycode);
  }
  std::string left;
  for (unsigned k : down) left += std::to_string(k) + " ";
  return left;
}

// Xvfb is part of the test set-up: CI must have it, elsewhere its absence only skips.
class XServerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string binary = findOnPath("Xvfb");
    if (binary.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") {
        FAIL() << "Xvfb is not on PATH; scripts/setup.sh test installs it (package xvfb)";
      }
      GTEST_SKIP() << "Xvfb is not on PATH; install xvfb (scripts/setup.sh test) to run this";
    }
    server_ = std::make_unique<Xvfb>(binary, extraArgs());
  }

  virtual std::vector<std::string> extraArgs() const { return {}; }

  std::unique_ptr<Xvfb> server_;
};

// Every key of the vocabulary lands on the key of the same position of a US keyboard, the slash
// key for Undef; codes outside the vocabulary post nothing.
TEST_F(XServerTest, EveryKeyCodeLandsOnItsUsKeyboardPosition) {
  Recorder recorder(server_->display());
  ::setenv("DISPLAY", server_->display().c_str(), 1);
  {
    auto kb = platform::openKeyEvents(platform::Scope());
    for (int64_t code = -1; code <= 200; ++code) {
      kb->post(code, true);
      kb->post(code, false);
    }
    kb->flush();
  }
  auto events = recorder.stop();

  std::vector<std::pair<key::Key, KeySym>> want;  // in order of code
  for (char c : std::string_view("abcdefghijklmnopqrstuvwxyz1234567890")) {
    want.emplace_back(key::FromChar(static_cast<uint8_t>(c)), static_cast<KeySym>(c));
  }
  want.emplace_back(key::Undef, XK_slash);
  std::sort(want.begin(), want.end());
  ASSERT_EQ(events.size(), 2 * want.size()) << describe(events);
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& down = events[2 * i];
    const auto& up = events[2 * i + 1];
    SCOPED_TRACE("macOS code " + std::to_string(want[i].first));
    EXPECT_TRUE(down.down);
    EXPECT_FALSE(up.down);
    EXPECT_EQ(down.keycode, up.keycode);
    EXPECT_EQ(recorder.keysym(down.keycode), want[i].second) << "keycode " << down.keycode;
  }
}

TEST_F(XServerTest, EachTickLiftsTheLastKeySetThenPressesTheNewOne) {
  Recorder recorder(server_->display());
  auto start = Clock::now();
  Program keytick({"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display()});
  // Interrupted right after a tick that pressed keys, so that shutdown has keys to lift.
  EXPECT_TRUE(recorder.waitForDowns(12, 20s)) << "keytick pressed too few keys";
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  std::string err = keytick.rest();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n)")))
      << err;
  auto events = recorder.stop();
  ASSERT_FALSE(events.empty());

  for (const auto& e : events) {
    EXPECT_GE(e.arrival - start, 2s) << "an event within the hold-off: " << describe(events);
    EXPECT_TRUE(kLetterKeycodes.count(e.keycode)) << "not a key of a-g: " << e.keycode;
  }
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);

  // One batch per tick, told apart by their order rather than by time, which a loaded machine
  // stretches and squeezes: once a key was pressed, every tick starts by lifting the last key
  // set, so a tick begins at a key-up after a key-down, or at a key-up of a key that this
  // batch has already lifted.
  std::vector<std::vector<KeyEvent>> batches;
  std::set<unsigned> lifted;
  for (size_t i = 0; i < events.size(); ++i) {
    bool newTick =
        i == 0 || (!events[i].down && (events[i - 1].down || lifted.contains(events[i].keycode)));
    if (newTick) {
      batches.emplace_back();
      lifted.clear();
    }
    if (!events[i].down) lifted.insert(events[i].keycode);
    batches.back().push_back(events[i]);
  }
  // Twelve key-downs take at least five ticks (1 + 2 + 3 + 4 + 5 keys at most), and shutdown
  // has a batch of its own.
  EXPECT_GE(batches.size(), 6u) << describe(events);
  std::set<unsigned> keySet;       // the keys of the last tick that held any
  std::set<unsigned> pressedLast;  // the keys pressed at the tick before
  for (const auto& batch : batches) {
    std::set<unsigned> ups, downs;
    for (const auto& e : batch) (e.down ? downs : ups).insert(e.keycode);
    // The last key set is lifted at every tick, also after ticks that held nothing.
    EXPECT_EQ(ups, keySet) << describe(batch);
    // The random source adds one key per tick or lets go of all: a key still held is lifted
    // and pressed again.
    if (!downs.empty()) {
      EXPECT_TRUE(std::includes(downs.begin(), downs.end(), pressedLast.begin(), pressedLast.end()))
          << describe(batch);
      EXPECT_LE(downs.size(), pressedLast.size() + 1) << describe(batch);
      keySet = downs;
    }
    pressedLast = downs;
  }
  // The last batch is the shutdown's, which lifts and presses nothing new.
  EXPECT_TRUE(std::none_of(batches.back().begin(), batches.back().end(), [](const KeyEvent& e) {
    return e.down;
  })) << describe(batches.back());
}

TEST_F(XServerTest, InterruptDuringHoldOffWaitsForItThenLiftsTheKeys) {
  Recorder recorder(server_->display());
  auto start = Clock::now();
  Program keytick({"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display()});
  std::this_thread::sleep_until(start + 500ms);
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  auto exited = Clock::now();
  EXPECT_GE(exited - start, 2s);
  EXPECT_LT(exited - start, 6s) << "did not stop";
  EXPECT_NE(keytick.rest().find("shutdown"), std::string::npos);
  auto events = recorder.stop();
  // The first tick pressed one key and slept through the hold-off; shutdown lifts it. On a
  // machine so slow that no tick came before the interrupt, nothing is pressed at all.
  if (!events.empty()) {
    ASSERT_EQ(events.size(), 2u) << describe(events);
    EXPECT_TRUE(events[0].down && !events[1].down) << describe(events);
    EXPECT_EQ(events[0].keycode, events[1].keycode);
    EXPECT_TRUE(kLetterKeycodes.count(events[0].keycode)) << describe(events);
    EXPECT_GE(events[0].arrival - start, 2s);
  }
}

// The ticker fails after the device exists: the clean-up closes the device (which first waits
// for the hold-off), the report stays visible, and no key is left down.
TEST_F(XServerTest, FatalErrorAfterDeviceExistsIsReportedAndLeavesNoKeyDown) {
  Recorder recorder(server_->display());
  auto start = Clock::now();
  Program keytick(
      {"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(), "MAIN_INTERVAL_DURATION=0s"});
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_GE(Clock::now() - start, 2s) << "the device was not closed";
  EXPECT_EQ(keytick.rest(), "panic: non-positive interval for NewTicker\n");
  // No tick ran, so nothing was pressed.
  EXPECT_TRUE(recorder.stop().empty());
}

// A key typed into keytick's terminal reaches the server.
TEST_F(XServerTest, TypedKeyReachesTheServer) {
  Recorder recorder(server_->display());
  auto start = Clock::now();
  Program keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display()},
                  Terminal::Pseudo);
  // Past the hold-off, so that the press is not held back by it.
  std::this_thread::sleep_until(start + 2500ms);
  keytick.type("k");
  ASSERT_TRUE(recorder.waitForDowns(1, 5s)) << "did not come";
  keytick.type("\x03");  // Ctrl-C
  EXPECT_EQ(keytick.wait(), 0);
  auto events = recorder.stop();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events[0].down);
  EXPECT_EQ(events[0].keycode, 45u) << "K: Linux KEY_K 37 + 8";
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);
  // The tick loop, woken by Ctrl-C inside the read, presses nothing more.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const KeyEvent& e) { return e.down; }),
            1)
      << describe(events);
}

// Each signal that stops keytick lifts the last keys before it ends.
TEST_F(XServerTest, EveryStopSignalLeavesNoKeyDown) {
  for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    Recorder recorder(server_->display());
    Program keytick(
        {"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(), "MAIN_INTERVAL_DURATION=20ms"});
    ASSERT_TRUE(recorder.waitForDowns(3, 20s)) << "keytick pressed too few keys";
    keytick.signal(signal);
    EXPECT_EQ(keytick.wait(), 0);
    std::string err = keytick.rest();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n)")))
        << err;
    auto events = recorder.stop();
    EXPECT_EQ(keysLeftDown(events), "") << describe(events);
  }
}

// Ctrl-Z lifts every key before keytick stops, so that the focused window does not repeat them
// for as long as it stays stopped; after fg the typed keys are pressed again.
TEST_F(XServerTest, CtrlZLiftsTheKeysUntilTheJobContinues) {
  Recorder recorder(server_->display());
  Program keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display()},
                  Terminal::Pseudo);
  keytick.type("k");  // pressed once the hold-off is over
  ASSERT_TRUE(recorder.waitForDowns(1, 10s));
  keytick.type("\x1a");
  ASSERT_TRUE(keytick.waitStopped());
  auto nothingDown = [](const std::vector<KeyEvent>& events) {
    return keysLeftDown(events).empty();
  };
  EXPECT_TRUE(recorder.waitFor(nothingDown, 5s)) << "a key stays down while keytick is stopped";
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);

  keytick.signal(SIGCONT);
  keytick.type("j");
  EXPECT_TRUE(recorder.waitForDowns(2, 5s));
  keytick.type("\x03");
  EXPECT_EQ(keytick.wait(), 0);
  auto events = recorder.stop();
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
}

// A character without a key of its own is pressed as the slash key.
TEST_F(XServerTest, CharacterWithoutAKeyIsPressedAsSlash) {
  std::string weights = writeTempFile("weights.yaml", "\"!\": 1\n");
  Recorder recorder(server_->display());
  Program keytick({"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(),
                   "INPUT_RANDOM_WEIGHT_FILE=" + weights});
  ASSERT_TRUE(recorder.waitForDowns(1, 10s));
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  auto events = recorder.stop();
  for (const auto& e : events) EXPECT_EQ(e.keycode, 61u) << "slash: Linux KEY_SLASH 53 + 8";
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);
}

// The server goes away while keytick runs: one line, exit 2, and the terminal given back.
TEST_F(XServerTest, LostServerIsFatalAndRestoresTheTerminal) {
  auto start = Clock::now();
  Program keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display()},
                  Terminal::Pseudo);
  std::string display = server_->display();
  std::this_thread::sleep_until(start + 2500ms);  // past the hold-off
  keytick.type("k");
  ASSERT_TRUE(keytick.line(300ms) == std::nullopt) << "the keyboard device prints nothing";
  server_.reset();
  keytick.type("j");  // the next tick writes to the lost connection
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(), "panic: lost the connection to display \"" + display + "\"\n");
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
  EXPECT_EQ(keytick.mode().c_cc[VMIN], keytick.initialMode().c_cc[VMIN]);
}

// Whether the program's main thread waits in poll on two descriptors with no time limit, as the
// key-event layer does for a server that stops reading.
bool waitsForTheServer(pid_t pid) {
#ifdef SYS_poll
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fds, count, timeout;
  in >> number >> fds >> count >> timeout;
  return number == SYS_poll && count == "0x2" &&
         (timeout == "0xffffffff" || timeout == "0xffffffffffffffff");
#else
  (void)pid;
  return false;
#endif
}

// The server stops reading (stopped with SIGSTOP) and keytick's writes fill the connection:
// Ctrl-C still stops keytick at once, and nothing is reported lost, since nothing was.
TEST_F(XServerTest, InterruptWhileTheServerStopsReadingStopsInOrder) {
#ifndef SYS_poll
  GTEST_SKIP() << "needs poll(2) to see where keytick waits";
#endif
  Program keytick(
      {"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(), "MAIN_INTERVAL_DURATION=100us"});
  {
    Recorder recorder(server_->display());
    ASSERT_TRUE(recorder.waitForDowns(1, 20s)) << "keytick pressed nothing";
  }
  server_->signal(SIGSTOP);
  // No event tells when the connection is full; its sign is the wait in /proc.
  auto deadline = Clock::now() + 60s;
  while (!waitsForTheServer(keytick.pid()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  bool blocked = waitsForTheServer(keytick.pid());
  keytick.signal(SIGINT);
  int status = keytick.wait();
  std::string err = keytick.rest();
  server_->signal(SIGCONT);
  ASSERT_TRUE(blocked) << "keytick never waited for the stopped server";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d [\d:]{8} shutdown\n)"))) << err;
}

// An authority file that is not a regular file is not read, as if there were none: a FIFO
// nobody writes to held keytick in its open, /dev/zero in a read without end, where a stop did
// not reach it.
TEST_F(XServerTest, AuthorityFileThatIsNotARegularFileIsNotRead) {
  std::string fifo = writeTempFile("Xauthority", "");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& authority : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(authority);
    Recorder recorder(server_->display());
    Program keytick(
        {"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(), "XAUTHORITY=" + authority});
    EXPECT_TRUE(recorder.waitForDowns(1, 20s)) << "keytick pressed nothing";
    keytick.signal(SIGINT);
    EXPECT_EQ(keytick.wait(), 0);
    EXPECT_TRUE(
        std::regex_match(keytick.rest(), std::regex(R"(\d{4}/\d\d/\d\d [\d:]{8} shutdown\n)")));
    EXPECT_EQ(keysLeftDown(recorder.stop()), "");
  }
  std::filesystem::remove_all(std::filesystem::path(fifo).parent_path());
}

// Too few descriptors (prlimit --nofile): one report and exit status 2, or a run as usual, here
// to the report of its bad interval once the device exists. A thread made while connecting
// threw where nothing caught it (std::terminate, status 134), and a socket keytick could not
// make was reported as a display it could not open.
TEST_F(XServerTest, TooFewDescriptorsEndWithOneReport) {
  // UBSan's checks make a pipe of their own to test whether memory can be read.
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  struct Run {
    std::string name;
    std::unique_ptr<Program> keytick;
  };
  std::vector<Run> runs;
  // Xlib's None hides the other name.
  for (Terminal terminal : {Terminal{}, Terminal::Pseudo}) {
    bool typed = terminal == Terminal::Pseudo;
    for (rlim_t n = 6; n <= 14; ++n) {
      std::vector<std::string> env = {"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(),
                                      "MAIN_INTERVAL_DURATION=x"};
      if (typed) env.push_back("INPUT_KEYBOARD=true");
      runs.push_back(
          {std::to_string(n) + (typed ? " on a terminal" : ""),
           std::make_unique<Program>(env, terminal, nullptr, std::vector<std::string>{}, "", [n] {
             rlimit limit{n, n};
             ::setrlimit(RLIMIT_NOFILE, &limit);
           })});
    }
  }
  for (auto& run : runs) {
    SCOPED_TRACE(run.name + " descriptors");
    EXPECT_EQ(run.keytick->wait(), 2);
    std::string err = run.keytick->rest();
    EXPECT_TRUE(std::regex_match(err, std::regex("panic: [^\n]+\n"))) << err;
    EXPECT_EQ(err.find("cannot open display"), std::string::npos) << err;
  }
}

// Too little address space (prlimit --as) for a thread's stack: the report names the call
// that failed ("pthread_create: resource temporarily unavailable"), not the reason alone.
TEST_F(XServerTest, TooLittleMemoryEndsWithAReportThatNamesTheCall) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than this allows";
  std::vector<std::pair<rlim_t, std::unique_ptr<Program>>> runs;
  for (rlim_t megabytes = 8; megabytes <= 40; megabytes += 4) {
    rlim_t bytes = megabytes * 1'000'000;
    runs.emplace_back(megabytes, std::make_unique<Program>(
                                     std::vector<std::string>{"OUTPUT_KEYBOARD=true",
                                                              "DISPLAY=" + server_->display(),
                                                              "MAIN_INTERVAL_DURATION=x"},
                                     Terminal{}, nullptr, std::vector<std::string>{}, "", [bytes] {
                                       rlimit limit{bytes, bytes};
                                       ::setrlimit(RLIMIT_AS, &limit);
                                     }));
  }
  for (auto& [megabytes, keytick] : runs) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    EXPECT_EQ(keytick->wait(), 2);
    std::string err = keytick->rest();
    EXPECT_TRUE(std::regex_match(err, std::regex("panic: ([^:\n]+: [^\n]+|out of memory)\n")))
        << err;
  }
}

class NoXTestServerTest : public XServerTest {
  std::vector<std::string> extraArgs() const override { return {"-tst"}; }
};

TEST_F(NoXTestServerTest, ServerWithoutXTestIsFatal) {
  Program keytick({"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display()});
  EXPECT_EQ(keytick.wait(), 2);
  EXPECT_EQ(keytick.rest(),
            "panic: display \"" + server_->display() + "\" has no XTEST extension\n");
}

// An Xvfb that takes only clients with its cookie (MIT-MAGIC-COOKIE-1), from an authority file
// of one entry for any address and display.
class CookieServerTest : public XServerTest {
 protected:
  static std::string authorityFile(const std::string& cookie) {
    auto field = [](const std::string& bytes) {
      return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size())} +
             bytes;
    };
    return writeTempFile("Xauthority", std::string("\xff\xff") + field("") + field("") +
                                           field("MIT-MAGIC-COOKIE-1") + field(cookie));
  }
  std::vector<std::string> extraArgs() const override { return {"-auth", serverFile_}; }

  const std::string serverFile_ = authorityFile("0123456789abcdef");
};

// The server's reason comes in the report's one line, as keytick gives other reasons; with the
// cookie, the connection is made and standard error is keytick's again.
TEST_F(CookieServerTest, RefusedConnectionIsReportedWithTheServersReasonOnOneLine) {
  struct {
    std::string authority, report;
  } rows[] = {
      {"/nonexistent/Xauthority",
       "cannot open display \"" + server_->display() +
           "\": authorization required, but no authorization protocol specified"},
      {authorityFile("fedcba9876543210"),
       "cannot open display \"" + server_->display() + "\": invalid MIT-MAGIC-COOKIE-1 key"},
      {serverFile_, "time: invalid duration \"x\""},  // after the device exists
  };
  for (const auto& row : rows) {
    Program keytick({"OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(),
                     "XAUTHORITY=" + row.authority, "MAIN_INTERVAL_DURATION=x"});
    EXPECT_EQ(keytick.wait(), 2) << row.report;
    EXPECT_EQ(keytick.rest(), "panic: " + row.report + "\n");
  }
}

// Needs no server: these displays do not exist.
TEST(KeyboardDevice, WithoutDisplayIsFatalAndNamesIt) {
  struct Row {
    std::vector<std::string> env;
    std::string report;
  } rows[] = {
      {{}, "panic: cannot open display: DISPLAY is not set\n"},
      {{"DISPLAY="}, "panic: cannot open display \"\"\n"},
      {{"DISPLAY=:59999"}, "panic: cannot open display \":59999\"\n"},
  };
  for (auto& row : rows) {
    row.env.push_back("OUTPUT_KEYBOARD=true");
    Program keytick(row.env);
    EXPECT_EQ(keytick.wait(), 2) << row.report;
    EXPECT_EQ(keytick.rest(), row.report);
  }
}

// A server that accepts the connection and never answers (stopped, or stuck): Ctrl-C still stops
// keytick in order, terminal given back.
TEST(KeyboardDevice, InterruptWhileConnectingToASilentServerStopsInOrder) {
  // A display number nobody uses, in the abstract namespace that keytick tries first.
  std::unique_ptr<SilentServer> server;
  int number = 7000 + ::getpid() % 1000;
  for (; !server; ++number) {
    try {
      server = std::make_unique<SilentServer>(std::string(1, '\0') + "/tmp/.X11-unix/X" +
                                              std::to_string(number));
    } catch (const std::runtime_error&) {
    }
  }
  --number;
  Program keytick(
      {"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true", "DISPLAY=:" + std::to_string(number)},
      Terminal::Pseudo);
  ASSERT_TRUE(server->accept(20s)) << "keytick did not connect";
  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_TRUE(
      std::regex_match(keytick.rest(), std::regex(R"(\d{4}/\d\d/\d\d [\d:]{8} shutdown\n)")));
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
  EXPECT_EQ(keytick.mode().c_cc[VMIN], keytick.initialMode().c_cc[VMIN]);
}


// The guardian: a second keytick process that releases what a killed keytick left down.
class GuardianTest : public XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    if (IsSkipped()) return;
    takeInGuardians();
  }
};

// The server's own view of which keys are down (the core keyboard's state), on a connection of
// its own.
class KeyState {
 public:
  explicit KeyState(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
  }
  KeyState(const KeyState&) = delete;
  KeyState& operator=(const KeyState&) = delete;
  ~KeyState() { XCloseDisplay(display_); }

  // The keycodes down now.
  std::set<unsigned> down() const {
    char keys[32];
    XQueryKeymap(display_, keys);
    std::set<unsigned> codes;
    for (unsigned code = 0; code < 256; ++code) {
      if (keys[code / 8] & (1 << (code % 8))) codes.insert(code);
    }
    return codes;
  }
  unsigned keycode(char letter) const {
    return XKeysymToKeycode(display_, static_cast<KeySym>(letter));
  }

 private:
  Display* display_;
};

std::string text(const std::set<unsigned>& codes) {
  std::string t;
  for (unsigned c : codes) t += std::to_string(c) + " ";
  return t.empty() ? "none" : t;
}

// Whether the key's last event before the moment was a key-down.
bool downAt(const std::vector<KeyEvent>& events, unsigned keycode, Clock::time_point moment) {
  bool down = false;
  for (const auto& e : events) {
    if (e.keycode == keycode && e.arrival <= moment) down = e.down;
  }
  return down;
}

bool pressed(const std::vector<KeyEvent>& events, unsigned keycode) {
  return std::any_of(events.begin(), events.end(),
                     [&](const KeyEvent& e) { return e.down && e.keycode == keycode; });
}

// The guardian is a second keytick process out of keytick's session, without a terminal, with
// nothing open but its pipe; after an orderly stop, which lifts the keys itself, it finds
// nothing left and exits with keytick.
TEST_F(GuardianTest, OrderlyStopLiftsTheKeysItselfAndTheGuardianEndsWithIt) {
  Recorder recorder(server_->display());
  KeyState state(server_->display());
  Program keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display()},
                  Terminal::Pseudo);
  keytick.type("k");
  ASSERT_TRUE(recorder.waitForDowns(1, 20s)) << "keytick pressed nothing";
  Guardian guardian(keytick);
  EXPECT_EQ(guardian.command(), kGuardianCommand);
  EXPECT_EQ(guardian.session(),
            std::to_string(guardian.pid()) + " " + std::to_string(guardian.pid()) + " 0")
      << "its own session and group, no terminal";
  EXPECT_EQ(guardian.descriptors(),
            (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null", "3 pipe"}));
  // Stop signals sent to it alone leave it be.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::kill(guardian.pid(), signal);
  EXPECT_EQ(guardian.wait(100ms), -1) << "a stop signal ended the guardian";

  keytick.signal(SIGINT);
  EXPECT_EQ(keytick.wait(), 0);
  EXPECT_EQ(state.down(), std::set<unsigned>()) << "keytick left keys down";
  EXPECT_EQ(guardian.wait(10s), 0) << "the guardian found keys to release, or did not end";
  EXPECT_EQ(keysLeftDown(recorder.stop()), "");
}

// kill -9 at random moments past the hold-off, with the issue's set-up: a weights file of one
// letter, 300 ms ticks. Twenty keyticks at once, each with a letter of its own.
TEST_F(GuardianTest, KillNineAtRandomMomentsLeavesNoKeyDown) {
  constexpr int kRuns = 20;
  const std::string letters = "abcdefghijlmnopqrstu";
  Recorder recorder(server_->display());
  KeyState state(server_->display());
  std::vector<std::unique_ptr<Program>> keyticks;
  std::vector<unsigned> keycodes;
  for (int i = 0; i < kRuns; ++i) {
    std::string weights = writeTempFile("weights.yaml", std::string("{") + letters[i] + ": 1}\n");
    keyticks.push_back(std::make_unique<Program>(std::vector<std::string>{
        "OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(),
        "INPUT_RANDOM_WEIGHT_FILE=" + weights, "MAIN_INTERVAL_DURATION=300ms"}));
    keycodes.push_back(state.keycode(letters[i]));
  }
  // Each is killed at a random moment within 1.5 s of its first key-down.
  std::mt19937 random(std::random_device{}());
  std::vector<std::pair<Clock::duration, int>> order;
  std::vector<std::unique_ptr<Guardian>> guardians(kRuns);
  std::vector<Clock::time_point> killedAt(kRuns);
  ASSERT_TRUE(recorder.waitFor(
      [&](const std::vector<KeyEvent>& events) {
        return std::all_of(keycodes.begin(), keycodes.end(),
                           [&](unsigned k) { return pressed(events, k); });
      },
      30s))
      << "not every keytick pressed its key";
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    guardians[i] = std::make_unique<Guardian>(*keyticks[i]);
    order.emplace_back(std::chrono::microseconds(random() % 1'500'000), i);
  }
  std::sort(order.begin(), order.end());
  for (auto [delay, i] : order) {
    std::this_thread::sleep_until(start + delay);
    killedAt[i] = Clock::now();
    keyticks[i]->signal(SIGKILL);
  }
  int held = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(std::string("run with ") + letters[i]);
    EXPECT_EQ(keyticks[i]->wait(), 128 + SIGKILL);
    EXPECT_EQ(guardians[i]->wait(20s), 1) << "the guardian did not release, or did not end";
  }
  auto events = recorder.stop();
  EXPECT_EQ(text(state.down()), "none");
  Clock::duration slowest{};
  for (int i = 0; i < kRuns; ++i) {
    if (!downAt(events, keycodes[i], killedAt[i])) continue;
    ++held;
    for (const auto& e : events) {
      if (e.keycode == keycodes[i] && !e.down && e.arrival >= killedAt[i]) {
        slowest = std::max(slowest, e.arrival - killedAt[i]);
        break;
      }
    }
  }
  // Nearly every run holds its key at the kill: the source lets go of it at random.
  EXPECT_GT(held, 0) << "no run was killed holding its key";
  std::cout << held << " of " << kRuns << " killed holding their key; released within "
            << std::chrono::duration<double, std::milli>(slowest).count() << " ms\n";
}

// SIGSEGV and SIGABRT (a crash), and SIGKILL of keytick's whole process group: the guardian,
// in a session of its own, outlives the group and releases the typed key keytick held.
TEST_F(GuardianTest, CrashOrAKilledProcessGroupLeavesNoKeyDown) {
  const auto& rows = kAbruptEnds;
  Recorder recorder(server_->display());
  KeyState state(server_->display());
  std::vector<std::unique_ptr<Program>> keyticks;
  for (const auto& row : rows) {
    keyticks.push_back(std::make_unique<Program>(
        std::vector<std::string>{"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true",
                                 "DISPLAY=" + server_->display()},
        Terminal::Pseudo));
    keyticks.back()->type(std::string(1, row.letter));
  }
  ASSERT_TRUE(recorder.waitForDowns(std::size(rows), 30s)) << "not every keytick pressed its key";
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    Guardian guardian(*keyticks[i]);
    EXPECT_TRUE(state.down().contains(state.keycode(rows[i].letter)));
    rows[i].end(*keyticks[i]);
    EXPECT_NE(keyticks[i]->wait(), 0);
    EXPECT_EQ(guardian.wait(20s), 1) << "the guardian did not release, or did not end";
    EXPECT_FALSE(state.down().contains(state.keycode(rows[i].letter)))
        << "down: " << text(state.down());
  }
  EXPECT_EQ(keysLeftDown(recorder.stop()), "");
}

// pkill -9 keytick, as a user types it: it matches the pattern against each process's name, which
// for the guardian is one of its own, so it kills keytick alone and the guardian releases the
// key. Applied here to this keytick and its guardian only, since other tests run keyticks too.
TEST_F(GuardianTest, PkillOfKeytickLeavesTheGuardianToReleaseTheKeys) {
  if (!KEYTICK_HAVE_PR_SET_NAME) GTEST_SKIP() << "this build's guardian keeps keytick's name";
  Recorder recorder(server_->display());
  KeyState state(server_->display());
  Program keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display()},
                  Terminal::Pseudo);
  keytick.type("k");
  ASSERT_TRUE(recorder.waitForDowns(1, 20s)) << "keytick pressed nothing";
  Guardian guardian(keytick);
  const std::regex pattern("keytick");
  for (pid_t pid : {keytick.pid(), guardian.pid()}) {
    if (std::regex_search(readProcFile("/proc/" + std::to_string(pid) + "/comm"), pattern))
      ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(keytick.wait(), 128 + SIGKILL);
  EXPECT_EQ(guardian.wait(20s), 1) << "the guardian did not release, or did not end";
  EXPECT_FALSE(state.down().contains(state.keycode('k'))) << "down: " << text(state.down());
  EXPECT_EQ(keysLeftDown(recorder.stop()), "");
}

// The server stops reading (SIGSTOP) for 1.5 s around the stop request: keytick's key-ups are
// not confirmed within its second, so it exits leaving them recorded, and its guardian releases
// them once the server reads again. Five keyticks at once, each holding a typed key of its own.
void expectNothingHeldAfterAStoppedServer(Xvfb& server, const char* interval) {
  const std::string letters = "qwert";
  std::vector<std::unique_ptr<Program>> keyticks;
  for (char letter : letters) {
    keyticks.push_back(std::make_unique<Program>(
        std::vector<std::string>{"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true",
                                 "DISPLAY=" + server.display(),
                                 std::string("MAIN_INTERVAL_DURATION=") + interval},
        Terminal::Pseudo));
    keyticks.back()->type(std::string(1, letter));
  }
  std::vector<std::unique_ptr<Guardian>> guardians;
  {
    KeyState state(server.display());
    Recorder recorder(server.display());
    ASSERT_TRUE(recorder.waitFor(
        [&](const std::vector<KeyEvent>&) { return state.down().size() == letters.size(); }, 30s))
        << "not every keytick pressed its key";
    for (auto& k : keyticks) guardians.push_back(std::make_unique<Guardian>(*k));
  }
  server.signal(SIGSTOP);
  auto stopped = Clock::now();
  for (auto& k : keyticks) k->signal(SIGINT);
  for (auto& k : keyticks) EXPECT_EQ(k->wait(), 0);
  std::this_thread::sleep_until(stopped + 1500ms);
  server.signal(SIGCONT);
  for (auto& g : guardians) EXPECT_EQ(g->wait(20s), 1) << "did not release, or did not end";
  KeyState state(server.display());
  EXPECT_EQ(text(state.down()), "none");
}

// The key-ups leave, but the server never reads them: it drops what a client that is gone sent.
TEST_F(GuardianTest, ServerStoppedAroundTheStopEndsWithNothingHeld) {
  expectNothingHeldAfterAStoppedServer(*server_, "300ms");
}

// The connection is full first, and the key-ups never leave.
TEST_F(GuardianTest, ServerStoppedAroundTheStopAtQuickTicksEndsWithNothingHeld) {
  expectNothingHeldAfterAStoppedServer(*server_, "1ms");
}

// The guardian of a keytick that authenticated with a cookie reaches the server with that
// cookie, though the authority file was removed or emptied meanwhile: it once read the file
// again, could not authenticate, and left the key down.
class CookieGuardianTest : public CookieServerTest {
 protected:
  void SetUp() override {
    CookieServerTest::SetUp();
    if (IsSkipped()) return;
    takeInGuardians();
    // The test's own connections need the cookie too.
    ::setenv("XAUTHORITY", serverFile_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XAUTHORITY"); }
};

TEST_F(CookieGuardianTest, AuthorityFileGoneBeforeKillNineLeavesNoKeyDown) {
  struct Row {
    const char* name;
    void (*spoil)(const std::string& path);
  } rows[] = {
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
      {"emptied", [](const std::string& path) { std::filesystem::resize_file(path, 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string authority = writeTempFile("Xauthority", "");
    std::filesystem::copy_file(serverFile_, authority,
                               std::filesystem::copy_options::overwrite_existing);
    Recorder recorder(server_->display());
    KeyState state(server_->display());
    Program keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true", "DISPLAY=" + server_->display(),
                     "XAUTHORITY=" + authority},
                    Terminal::Pseudo);
    keytick.type("k");
    ASSERT_TRUE(recorder.waitForDowns(1, 20s)) << "keytick pressed nothing: " << keytick.rest(1s);
    Guardian guardian(keytick);
    row.spoil(authority);
    keytick.signal(SIGKILL);
    EXPECT_EQ(keytick.wait(), 128 + SIGKILL);
    EXPECT_EQ(guardian.wait(20s), 1) << "the guardian did not release, or did not end";
    EXPECT_FALSE(state.down().contains(state.keycode('k'))) << "down: " << text(state.down());
    std::filesystem::remove_all(std::filesystem::path(authority).parent_path());
  }
}

// The text device posts no key events, so no guardian is started.
TEST(Guardian, TextDeviceStartsNoGuardian) {
  Program keytick({"MAIN_INTERVAL_DURATION=1ms"});
  ASSERT_TRUE(keytick.line(10s)) << "no line";
  EXPECT_EQ(childrenOf(keytick.pid()), std::vector<pid_t>());
  keytick.signal(SIGINT);
  keytick.rest();
  EXPECT_EQ(keytick.wait(), 0);
}

}  // namespace
}  // namespace keytick::test
