// Key events on a real KWin: a headless kwin_wayland of its own, with a session bus of its own,
// keytick posting through KWin's fake input, and wev (started by KWin, so that it has the
// keyboard focus) reporting every key event its window receives. KWin offers fake input only to
// programs that a desktop entry in its data folders names, by their absolute path, and reads
// that path only for processes of its own user: keytick runs as the compositor's user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "compositor.hpp"
#include "device/output/key/key.hpp"
#include "harness.hpp"
#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/evdev_codes.hpp"
#include "platform/key_events/key_events.hpp"

namespace keytick::test {
namespace {

namespace fs = std::filesystem;

const std::string kSocket = "wayland-kde";
const std::string kShutdown = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n)";

// The file capability kwin_wayland carries.
constexpr int kCapSysResource = 24;

// Whether a program started from here may be granted capability: exec of a program that
// carries a file capability outside the bounding set fails with EPERM.
bool mayGrant(int capability) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapBnd:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> capability & 1) != 0;
    }
  }
  return false;
}

// The path of this test program, which posts through the layer itself in one test.
std::string selfPath() { return fs::read_symlink("/proc/self/exe"); }

// An applications menu that takes in every desktop entry, as a Plasma session has one: KDE's
// service cache finds the entries only through a menu, and a bare KWin may have none (KService
// 6.13 ships none, where KF5 shipped one and later releases fall back to one of their own).
const std::string kApplicationsMenu =
    "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/>"
    "<Include><All/></Include></Menu>\n";

// A headless KWin under a session bus of its own, on socket kSocket of a private runtime folder,
// with a desktop entry that lists fake input for each of trusted, and the applications menu; its
// EI plugin (KWin 6.1 and later), which comes before fake input, is turned off unless ei. It
// starts wev, whose report comes back through a FIFO of its own, apart from KWin's output.
class Kwin {
 public:
  explicit Kwin(const std::vector<std::string>& trusted, bool ei = false)
      : runtime_(runtimeFolder()) {
    std::string data = runtime_ + "/data", applications = data + "/applications";
    std::string config = runtime_ + "/config", menus = config + "/menus";
    fs::create_directories(applications);
    fs::create_directories(menus);
    for (const std::string& folder : {data, applications, config, menus})
      chownToCompositorUser(folder);
    std::ofstream(menus + "/applications.menu") << kApplicationsMenu;
    chownToCompositorUser(menus + "/applications.menu");
    std::ofstream(config + "/kwinrc")
        << "[Plugins]\neisEnabled=" << (ei ? "true" : "false") << "\n";
    chownToCompositorUser(config + "/kwinrc");
    for (size_t i = 0; i < trusted.size(); ++i) {
      std::string entry = applications + "/keytick-" + std::to_string(i) + ".desktop";
      std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=keytick\nNoDisplay=true\n"
                           << "Exec=" << trusted[i] << "\n"
                           << "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
      chownToCompositorUser(entry);
    }
    std::string kwin = findOnPath("kwin_wayland");
    if (!mayGrant(kCapSysResource)) {
      // A copy without the capability. KWin loads its platform plugin only into a program of
      // its own name.
      fs::create_directory(runtime_ + "/bin");
      fs::copy_file(kwin, runtime_ + "/bin/kwin_wayland");
      kwin = runtime_ + "/bin/kwin_wayland";
    }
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
    // The bus listens in the runtime folder, which goes with its socket, also after a kill -9
    // of the whole session; the standard session bus would leave one in /tmp.
    std::string busConfig = runtime_ + "/bus.conf";
    std::ofstream(busConfig)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig><type>session</type><listen>unix:path=" << runtime_
        << "/bus</listen><auth>EXTERNAL</auth><standard_session_servicedirs/>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    chownToCompositorUser(busConfig);
    log_ = runtime_ + "/kwin.log";
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The shell names KWin's process (its own, which it becomes), for the tests that stop or
    // kill KWin itself.
    pid_ = spawnAsCompositorUser(
        {"dbus-run-session", "--config-file=" + busConfig, "--", "sh", "-c",
         "echo $$; exec \"$0\" \"$@\" >&2", kwin, "--virtual", "--no-lockscreen",
         "--no-global-shortcuts", "--no-kactivities", "--socket", kSocket, observer},
        {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_, "XDG_DATA_HOME=" + data,
         "XDG_CONFIG_HOME=" + config},
        said[1], log_);
    ::close(said[1]);
    LineReader pid(said[0]);
    if (auto line = pid.waitFor("", 60s)) {
      compositor_ = std::atoi(line->c_str());
      compositorExit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, compositor_, 0)));
    }
    ::close(said[0]);
    if (!compositorExit_) {
      stop();
      throw std::runtime_error("KWin's process is not known; its log: " + log());
    }
    // wev is started detached, so it is ended by its process id.
    if (auto line = report_->waitFor("observer ", 60s)) observer_ = std::atoi(line->c_str() + 9);
    // The seat has a keyboard from the start: wev's window is focused once it is up.
    if (!report_->waitForFocus(60s)) {
      stop();
      throw std::runtime_error("KWin did not start a focused wev within 60 s; its log: " + log());
    }
  }
  Kwin(const Kwin&) = delete;
  Kwin& operator=(const Kwin&) = delete;
  ~Kwin() {
    stop();
    ::close(out_);
    fs::remove_all(runtime_);
  }

  // Ends the compositor, its bus and wev, with signal; once it returns, KWin's connections are
  // closed.
  void stop(int signal = SIGTERM) {
    if (observer_ > 0) ::kill(observer_, SIGTERM);
    observer_ = -1;
    endSpawned(pid_, signal);
    pid_ = -1;
    pollfd p{compositorExit_.get(), POLLIN, 0};
    if (compositorExit_ && ::poll(&p, 1, 20'000) != 1) ADD_FAILURE() << "KWin did not end";
    compositorExit_.reset();
  }
  // Stops KWin and its bus, and waits until KWin is stopped; false after timeout.
  bool pause() const {
    ::kill(-pid_, SIGSTOP);
    auto deadline = Clock::now() + 20s;
    for (;;) {
      std::string stat = readProcFile("/proc/" + std::to_string(compositor_) + "/stat");
      // The state follows the command name, which is in parentheses.
      auto end = stat.rfind(')');
      if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  void resume() const { ::kill(-pid_, SIGCONT); }

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + kSocket});
    return more;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  WevReport& report() { return *report_; }
  // The events of the last fake-input client, once KWin has removed its devices (the seat
  // loses the pointer that came with them) or after timeout.
  std::vector<KeyEvent> keysUntilClientGone(Clock::duration timeout = 20s) {
    return report_->keysUntilSeatLoses("pointer", timeout);
  }

 private:
  std::string runtime_;
  std::string log_;
  pid_t pid_ = -1;                     // dbus-run-session's, whose group holds KWin and the bus
  pid_t compositor_ = -1;              // KWin's
  platform::UniqueFd compositorExit_;  // readable once KWin has ended
  pid_t observer_ = -1;
  int out_ = -1;
  std::unique_ptr<WevReport> report_;
};

// KWin, dbus-run-session and wev are part of the test set-up: CI must have them, elsewhere their
// absence skips. KWin trusts the built keytick and this test program.
class KwinTest : public testing::Test {
 protected:
  void SetUp() override {
    requireTools({"kwin_wayland", "dbus-run-session", "wev", "stdbuf"});
    if (HasFatalFailure() || IsSkipped()) return;
    kwin_ = std::make_unique<Kwin>(
        std::vector<std::string>{runnableByAnyone(KEYTICK_BINARY), selfPath()});
  }

  // keytick as the compositor's user, with the compositor's environment and more.
  std::unique_ptr<Program> keytick(std::vector<std::string> more,
                                   Terminal terminal = Terminal::None,
                                   const std::string& binary = "") {
    return std::make_unique<Program>(kwin_->env(std::move(more)), terminal, nullptr,
                                     std::vector<std::string>{}, "", becomeCompositorUser, binary);
  }

  std::unique_ptr<Kwin> kwin_;
};

// Every key of the vocabulary lands on the key of the same position of a US keyboard, the slash
// key for Undef; codes outside the vocabulary post nothing. Posted by this program, in a child
// of the compositor's user.
TEST_F(KwinTest, EveryKeyCodeLandsOnItsUsKeyboardPosition) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    becomeCompositorUser();
    // KWin reads /proc/PID/exe, which a change of user hides until the process says otherwise.
    ::prctl(PR_SET_DUMPABLE, 1);
    for (const auto& entry : kwin_->env()) ::putenv(::strdup(entry.c_str()));
    ::unsetenv("OUTPUT_KEYBOARD_SERVER");
    try {
      auto kb = platform::openKeyEvents(platform::Scope());
      if (!kb) ::_exit(3);
      for (int64_t code = -1; code <= 200; ++code) {
        kb->post(code, true);
        kb->post(code, false);
      }
      kb->flush();
    } catch (const platform::Fatal& e) {
      std::fprintf(stderr, "panic: %s\n", e.what());
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  expectEveryKeyOnItsUsKey(kwin_->keysUntilClientGone());
}

// Ticks of 200 ms, so that the events of one tick stand apart from the next; SIGINT ends it.
TEST_F(KwinTest, EachTickLiftsTheLastKeySetThenPressesTheNewOne) {
  auto start = Clock::now();
  auto program = keytick({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=200ms"});
  EXPECT_TRUE(kwin_->report().waitForDowns(12, 20s)) << "keytick pressed too few keys";
  expectShutdownOn(*program, SIGINT);
  expectEachTickLiftsTheLastSet(kwin_->keysUntilClientGone(), start);
}

// With only WAYLAND_DISPLAY set (and its runtime folder), the choice finds fake input by itself:
// the weights file's one key, pressed and released in turn.
TEST_F(KwinTest, WeightsFileKeyWithOnlyWaylandDisplaySet) {
  auto program = keytick(
      {"OUTPUT_KEYBOARD=true", "INPUT_RANDOM_WEIGHT_FILE=" + readableFile("w.yaml", "{k: 1}\n")});
  ASSERT_TRUE(kwin_->report().waitForDowns(2, 20s));
  expectShutdownOn(*program, SIGINT);
  auto events = kwin_->keysUntilClientGone();
  ASSERT_GE(events.size(), 4u) << describe(events);
  for (const auto& e : events) EXPECT_EQ(e.sym, "k") << describe(events);
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);
}

// Each signal that stops keytick lifts the last keys before it ends.
TEST_F(KwinTest, EveryStopSignalLeavesNoKeyDown) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    kwin_->report().clear();
    auto program = keytick({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=20ms"});
    ASSERT_TRUE(kwin_->report().waitForDowns(3, 20s)) << "keytick pressed too few keys";
    expectShutdownOn(*program, signal);
    auto events = kwin_->keysUntilClientGone();
    EXPECT_EQ(keysLeftDown(events), "") << describe(events);
  }
}

// Ctrl-Z lifts every key before keytick stops (KWin would hold them down for as long); after
// the job continues the typed keys are pressed again.
TEST_F(KwinTest, CtrlZLiftsTheKeysUntilTheJobContinues) {
  auto program = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
  expectCtrlZLiftsTheKeysUntilContinued(*program, kwin_->report(),
                                        [&] { return kwin_->keysUntilClientGone(); });
}

// KWin goes away while keytick runs: one line, exit 2, and the terminal given back.
TEST_F(KwinTest, LostCompositorIsFatalAndRestoresTheTerminal) {
  auto program = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
  program->type("k");
  ASSERT_TRUE(kwin_->report().waitForDowns(1, 20s));
  kwin_->stop(SIGKILL);
  program->type("j");  // the next tick writes to the lost connection
  EXPECT_EQ(program->wait(), 2);
  EXPECT_EQ(program->rest(), "panic: lost the connection to Wayland display \"" + kSocket + "\"\n");
  EXPECT_EQ(program->mode().c_lflag, program->initialMode().c_lflag);
  EXPECT_EQ(program->mode().c_cc[VMIN], program->initialMode().c_cc[VMIN]);
}

// Waits until the program's main thread sits in poll; false after timeout.
bool waitUntilInPoll(const Program& program, Clock::duration timeout) {
#ifdef SYS_poll
  return program.waitUntilIn({SYS_ppoll, SYS_poll}, timeout);
#else
  return program.waitUntilIn({SYS_ppoll}, timeout);
#endif
}

// KWin stopped, so that it accepts the connection and never answers: Ctrl-C (SIGINT) still stops
// keytick in order.
TEST_F(KwinTest, InterruptWhileTheCompositorDoesNotAnswerStopsInOrder) {
  ASSERT_TRUE(kwin_->pause());
  auto program = keytick({"OUTPUT_KEYBOARD=true"});
  // Its main thread waits for the registry's round trip.
  ASSERT_TRUE(waitUntilInPoll(*program, 10s)) << "keytick did not start waiting";
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(), 0);
  kwin_->resume();
  std::string err = program->rest();
  EXPECT_TRUE(std::regex_match(err, std::regex(kShutdown))) << err;
}

// A keytick that no desktop entry names (a copy elsewhere) is not offered fake input: the report
// names the path KWin looked for and says what to do, and nothing is posted.
TEST_F(KwinTest, ProgramWithoutADesktopEntryIsToldToInstall) {
  std::string copy = readableFile("keytick", "", 0755);
  fs::copy_file(KEYTICK_BINARY, copy, fs::copy_options::overwrite_existing);
  for (const char* module : {"keytick-wayland.so", "keytick-ei.so"}) {
    fs::path built = fs::path(KEYTICK_BINARY).parent_path() / module;
    if (fs::exists(built))
      fs::copy_file(built, fs::path(copy).parent_path() / module,
                    fs::copy_options::overwrite_existing);
  }
  auto program = keytick({"OUTPUT_KEYBOARD=true"}, Terminal::None, copy);
  EXPECT_EQ(program->wait(), 2);
  EXPECT_EQ(program->rest(),
            "panic: KWin offers fake input only to a program that a desktop entry names "
            "(X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input); none names " +
                copy +
                ": install keytick (make install, or the package) and run the installed one, or "
                "set OUTPUT_KEYBOARD_SERVER=x11 to post to X11 windows through XWayland\n");
  fs::remove_all(fs::path(copy).parent_path());
}

// The guardian: KWin keeps the keys of a fake-input client that is gone down, so keytick starts
// a second process that releases them once it has ended.
class KwinGuardianTest : public KwinTest {
 protected:
  void SetUp() override {
    KwinTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    takeInGuardians();
  }

  // Waits until every one of letters has been pressed; false after timeout.
  bool waitForEachPressed(const std::string& letters, Clock::duration timeout) {
    return waitForDowns(letters, timeout, [](const std::vector<KeyEvent>& events, unsigned code) {
      return std::any_of(events.begin(), events.end(),
                         [&](const KeyEvent& e) { return e.down && e.code == code; });
    });
  }
  // Waits until every one of letters is down at once; false after timeout.
  bool waitForEachDown(const std::string& letters, Clock::duration timeout) {
    return waitForDowns(letters, timeout, [](const std::vector<KeyEvent>& events, unsigned code) {
      bool down = false;
      for (const auto& e : events) {
        if (e.code == code) down = e.down;
      }
      return down;
    });
  }

 private:
  // Reads key-downs until done holds for the key of every one of letters.
  bool waitForDowns(const std::string& letters, Clock::duration timeout,
                    bool (*done)(const std::vector<KeyEvent>&, unsigned)) {
    auto deadline = Clock::now() + timeout;
    for (size_t n = 1;; ++n) {
      const auto& events = kwin_->report().events();
      if (std::all_of(letters.begin(), letters.end(), [&](char letter) {
            // wev reports XKB keycodes: the Linux input event code plus 8.
            unsigned code = platform::evdevCode(key::FromChar(static_cast<uint8_t>(letter))) + 8;
            return done(events, code);
          })) {
        return true;
      }
      if (!kwin_->report().waitForDowns(n, deadline - Clock::now())) return false;
    }
  }
};

// After an orderly stop, which lifts the keys itself, the guardian finds nothing left and ends
// with keytick.
TEST_F(KwinGuardianTest, OrderlyStopLiftsTheKeysItselfAndTheGuardianEndsWithIt) {
  auto program = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
  program->type("k");
  ASSERT_TRUE(kwin_->report().waitForDowns(1, 20s));
  Guardian guardian(*program);
  EXPECT_EQ(guardian.command(), kGuardianCommand);
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(), 0);
  EXPECT_EQ(guardian.wait(10s), 0) << "the guardian found keys to release, or did not end";
  auto events = kwin_->keysUntilClientGone();
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);
}

// kill -9 at random moments within 1.5 s of the first key-down, twenty keyticks at once with a
// weights file of a letter each and 300 ms ticks; the guardian of each releases its key.
TEST_F(KwinGuardianTest, KillNineAtRandomMomentsLeavesNoKeyDown) {
  constexpr int kRuns = 20;
  const std::string letters = "abcdefghijlmnopqrstu";
  std::vector<std::unique_ptr<Program>> programs;
  for (char letter : letters) {
    std::string weights = readableFile("w.yaml", std::string("{") + letter + ": 1}\n");
    programs.push_back(keytick({"OUTPUT_KEYBOARD=true", "INPUT_RANDOM_WEIGHT_FILE=" + weights,
                                "MAIN_INTERVAL_DURATION=300ms"}));
  }
  ASSERT_TRUE(waitForEachPressed(letters, 30s))
      << "not every keytick pressed its key: " << describe(kwin_->report().events());
  std::vector<std::unique_ptr<Guardian>> guardians;
  std::vector<std::pair<Clock::duration, int>> order;
  std::mt19937 random(std::random_device{}());
  for (int i = 0; i < kRuns; ++i) {
    guardians.push_back(std::make_unique<Guardian>(*programs[i]));
    order.emplace_back(std::chrono::microseconds(random() % 1'500'000), i);
  }
  std::sort(order.begin(), order.end());
  auto start = Clock::now();
  for (auto [delay, i] : order) {
    std::this_thread::sleep_until(start + delay);
    programs[i]->signal(SIGKILL);
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(std::string("run with ") + letters[i]);
    EXPECT_EQ(programs[i]->wait(), 128 + SIGKILL);
    EXPECT_EQ(guardians[i]->wait(20s), 1) << "the guardian did not release, or did not end";
  }
  EXPECT_TRUE(kwin_->report().waitForNothingDown(10s))
      << "left down: " << keysLeftDown(kwin_->report().events());
  // The guardian of a keytick killed while its key was up releases it all the same: KWin passes
  // no release of a key that is not down on to the window.
  std::map<unsigned, bool> down;
  for (const auto& e : kwin_->report().events()) {
    EXPECT_NE(down[e.code], e.down) << (e.down ? "pressed while down: " : "up while up: ") << e.sym;
    down[e.code] = e.down;
  }
}

// SIGSEGV, SIGABRT, and SIGKILL of keytick's whole process group, each holding a typed key.
TEST_F(KwinGuardianTest, CrashOrAKilledProcessGroupLeavesNoKeyDown) {
  const auto& rows = kAbruptEnds;
  std::vector<std::unique_ptr<Program>> programs;
  for (const auto& row : rows) {
    programs.push_back(keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo));
    programs.back()->type(std::string(1, row.letter));
  }
  ASSERT_TRUE(waitForEachPressed("kjl", 30s)) << describe(kwin_->report().events());
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    Guardian guardian(*programs[i]);
    rows[i].end(*programs[i]);
    EXPECT_NE(programs[i]->wait(), 0);
    EXPECT_EQ(guardian.wait(20s), 1) << "the guardian did not release, or did not end";
  }
  EXPECT_TRUE(kwin_->report().waitForNothingDown(10s))
      << "left down: " << keysLeftDown(kwin_->report().events());
}

// KWin stopped for 1.5 s around the stop request: keytick's key-ups are not confirmed within
// its second, and its guardian releases them once KWin runs again. Five keyticks at once, each
// holding a typed key of its own.
void expectNothingHeldAfterAStoppedKwin(
    Kwin& kwin, const std::function<std::unique_ptr<Program>(std::vector<std::string>)>& start,
    const std::function<bool(const std::string&)>& eachDown, const char* interval) {
  const std::string letters = "qwert";
  std::vector<std::unique_ptr<Program>> programs;
  for (char letter : letters) {
    programs.push_back(start({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true",
                              std::string("MAIN_INTERVAL_DURATION=") + interval}));
    programs.back()->type(std::string(1, letter));
  }
  ASSERT_TRUE(eachDown(letters)) << "not every keytick pressed its key";
  std::vector<std::unique_ptr<Guardian>> guardians;
  for (auto& p : programs) guardians.push_back(std::make_unique<Guardian>(*p));
  ASSERT_TRUE(kwin.pause());
  auto stopped = Clock::now();
  for (auto& p : programs) p->signal(SIGINT);
  for (auto& p : programs) EXPECT_EQ(p->wait(), 0);
  std::this_thread::sleep_until(stopped + 1500ms);
  kwin.resume();
  for (auto& g : guardians) EXPECT_EQ(g->wait(20s), 1) << "did not release, or did not end";
  EXPECT_TRUE(kwin.report().waitForNothingDown(10s))
      << "left down: " << keysLeftDown(kwin.report().events());
}

TEST_F(KwinGuardianTest, CompositorStoppedAroundTheStopEndsWithNothingHeld) {
  expectNothingHeldAfterAStoppedKwin(
      *kwin_, [&](std::vector<std::string> env) { return keytick(env, Terminal::Pseudo); },
      [&](const std::string& letters) { return waitForEachDown(letters, 30s); }, "300ms");
}

TEST_F(KwinGuardianTest, CompositorStoppedAroundTheStopAtQuickTicksEndsWithNothingHeld) {
  expectNothingHeldAfterAStoppedKwin(
      *kwin_, [&](std::vector<std::string> env) { return keytick(env, Terminal::Pseudo); },
      [&](const std::string& letters) { return waitForEachDown(letters, 30s); }, "1ms");
}

// KWin 6.1 and later hand out EI on the session bus, which needs no desktop entry: a KWin that
// names no program at all, with its EI plugin (kwin-common on Debian 13).
class KwinEiTest : public KwinTest {
 protected:
  void SetUp() override {
    if (!KEYTICK_HAVE_EI) GTEST_SKIP() << "this build has no EI layer (libei 1.3 or later)";
    requireTools({"kwin_wayland", "dbus-run-session", "wev", "stdbuf"});
    if (HasFatalFailure() || IsSkipped()) return;
    kwin_ = std::make_unique<Kwin>(std::vector<std::string>{}, true);
  }
};

// Ticks of 200 ms at a path no desktop entry names: only EI takes them. KWin lets go of a
// vanished EI client's keys, so no guardian runs.
TEST_F(KwinEiTest, EachTickLiftsTheLastKeySetThenPressesTheNewOne) {
  auto start = Clock::now();
  auto program = keytick({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=200ms"});
  EXPECT_TRUE(kwin_->report().waitForDowns(12, 20s)) << "keytick pressed too few keys";
  EXPECT_EQ(childrenOf(program->pid()), std::vector<pid_t>());
  expectShutdownOn(*program, SIGINT);
  EXPECT_TRUE(kwin_->report().waitForNothingDown(10s));
  expectEachTickLiftsTheLastSet(kwin_->report().events(), start);
}

// Ctrl-C, and SIGTERM, lift the typed key; kill -9 leaves it to KWin, which lets go of it.
TEST_F(KwinEiTest, StopLiftsTheKeysAndKillNineLeavesNoneDown) {
  for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    kwin_->report().clear();
    auto program = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
    program->type("k");
    ASSERT_TRUE(kwin_->report().waitForDowns(1, 20s)) << program->rest(1s);
    if (signal == SIGINT) {
      program->type("\x03");
    } else {
      program->signal(signal);
    }
    EXPECT_EQ(program->wait(), signal == SIGKILL ? 128 + SIGKILL : 0);
    EXPECT_TRUE(kwin_->report().waitForNothingDown(10s))
        << "left down: " << keysLeftDown(kwin_->report().events());
  }
}

// Ctrl-Z lifts every key before keytick stops; after the job continues the typed keys are
// pressed again.
TEST_F(KwinEiTest, CtrlZLiftsTheKeysUntilTheJobContinues) {
  auto program = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
  expectCtrlZLiftsTheKeysUntilContinued(*program, kwin_->report(), [&] {
    kwin_->report().waitForNothingDown(10s);
    return kwin_->report().events();
  });
}

// KWin goes away while keytick runs: one line naming it, exit 2, and the terminal given back.
TEST_F(KwinEiTest, LostCompositorIsFatalAndRestoresTheTerminal) {
  auto program = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
  program->type("k");
  ASSERT_TRUE(kwin_->report().waitForDowns(1, 20s));
  kwin_->stop(SIGKILL);
  // keytick hears of the loss as it comes, and says so at its next key.
  std::optional<Line> report;
  for (int i = 0; i < 40 && !report; ++i) {
    program->type("j");
    report = program->line(500ms);
  }
  ASSERT_TRUE(report) << "keytick did not notice";
  EXPECT_EQ(report->text, "panic: lost the connection to KWin's emulated input");
  EXPECT_EQ(program->wait(), 2);
  EXPECT_EQ(program->rest(), "");
  EXPECT_EQ(program->mode().c_lflag, program->initialMode().c_lflag);
  EXPECT_EQ(program->mode().c_cc[VMIN], program->initialMode().c_cc[VMIN]);
}

}  // namespace
}  // namespace keytick::test
