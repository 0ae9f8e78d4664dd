// Key events through GNOME's remote desktop: a headless mutter of its own on a session bus of
// its own (a dbus-daemon listening at $XDG_RUNTIME_DIR/bus as a desktop's bus does), wev
// focused in it as the observer, and the tests' own bus client (gnome_peer) that sees the bus
// name appear and keeps a session open after one tap of Shift: the headless seat has no keyboard
// until the first key event of some session, and a fresh session's quick tap can be lost. The
// bus takes only its own user, so under root everything, keytick included, runs as nobody.
// mutter 45 and later hand the session's keys to EI, which keytick takes where it has it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "compositor.hpp"
#include "harness.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/key_events.hpp"
#include "platform/scope.hpp"

namespace keytick::test {
namespace {

// The peer's Shift taps mark where a run's events end; keytick never presses Shift. The peer's
// first tap, Control, only makes the seat's keyboard.
const std::string kMarker = "Shift_L";

// A session bus of its own in folder (a dbus-daemon at folder/bus), with gnome_peer (or peer)
// in mode as its one client, until destroyed. The peer is a child of this program, as a
// compositor's own process is of the compositor; nested (a child of a shell of its own), it is
// plainly another program's.
class Bus {
 public:
  Bus(const std::string& folder, const std::string& mode, bool nested = false,
      const std::string& program = KEYTICK_GNOME_PEER) {
    config_ = readableFile(
        "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=" +
            folder +
            "/bus</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow send_destination=\"*\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/>"
            "</policy></busconfig>\n");
    int daemon[2], in[2], out[2];
    if (::pipe2(daemon, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    log_ = folder + "/bus.log";
    daemonPid_ = spawnAsCompositorUser(
        {"dbus-daemon", "--config-file=" + config_, "--nofork", "--print-address=1"},
        {"XDG_RUNTIME_DIR=" + folder, "HOME=" + folder}, daemon[1], folder + "/daemon.log");
    ::close(daemon[1]);
    LineReader said(daemon[0]);
    auto line = said.waitFor("unix:", 30s);
    ::close(daemon[0]);
    if (!line) throw std::runtime_error("no session bus");
    address_ = *line;
    std::vector<std::string> peer = {runnableByAnyone(program), mode};
    if (nested) peer = {"sh", "-c", "\"$0\" \"$1\"; exit $?", peer[0], peer[1]};
    pid_ = spawnAsCompositorUser(
        peer,
        {"XDG_RUNTIME_DIR=" + folder, "HOME=" + folder, "DBUS_SESSION_BUS_ADDRESS=" + address_},
        out[1], log_, in[0]);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    outFd_ = out[0];
    out_ = std::make_unique<LineReader>(outFd_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    ::close(in_);  // the peer ends
    int status = 0;
    ::waitpid(pid_, &status, 0);
    endSpawned(daemonPid_);
    ::close(outFd_);
    std::filesystem::remove_all(std::filesystem::path(config_).parent_path());
  }

  // Waits until the peer says word; throws after 30 s.
  void await(const std::string& word) {
    if (!out_->waitFor(word, 30s))
      throw std::runtime_error("the bus's peer never said " + word + ": " + log());
  }
  // Whether the peer says word within timeout.
  bool says(const std::string& word, Clock::duration timeout = 20s) {
    return out_->waitFor(word, timeout).has_value();
  }
  // Hands the peer a line.
  void send(const std::string& line) { platform::writeAll(in_, line + "\n"); }
  // Asks the peer for a tap (of Shift, after the first) and waits until mutter has taken it.
  void tap() {
    platform::writeAll(in_, "tap\n");
    await("tapped");
  }
  const std::string& address() const { return address_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1, daemonPid_ = -1;
  int in_ = -1, outFd_ = -1;
  std::unique_ptr<LineReader> out_;
  std::string config_, address_, log_;
};

class Mutter {
 public:
  Mutter() : runtime_(runtimeFolder()), bus_(std::make_unique<Bus>(runtime_, "hold")) {
    log_ = runtime_ + "/mutter.log";
    pid_ = spawnAsCompositorUser(
        {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "800x600"},
        {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_,
         "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()},
        -1, log_);
    bus_->await("up");
    for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
      std::string name = entry.path().filename();
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket_ = name;
    }
    if (socket_.empty()) throw std::runtime_error("no socket in " + runtime_ + ": " + log());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wevPid_ = spawnAsCompositorUser(
        {"stdbuf", "-oL", "wev", "-f", "wl_keyboard", "-f", "wl_seat", "-f", "xdg_surface"}, env(),
        out[1], runtime_ + "/wev.log");
    ::close(out[1]);
    wevOut_ = out[0];
    wev_ = std::make_unique<WevReport>(wevOut_);
    if (!wev_->waitFor("xdg_surface] configure", 30s))
      throw std::runtime_error("wev's window did not come up: " + log());
    // The seat's first key may be lost; the second tap is seen once the first has made the
    // keyboard, and after the first when that is not lost.
    bus_->tap();
    if (!wev_->waitForFocus(30s)) throw std::runtime_error("wev never had the focus: " + log());
    keysSoFar();
  }
  Mutter(const Mutter&) = delete;
  Mutter& operator=(const Mutter&) = delete;
  ~Mutter() {
    stop();
    bus_.reset();
    wev_.reset();
    ::close(wevOut_);
    removeRuntimeFolder(runtime_);
  }

  // Ends mutter, and wev first, which spins once its compositor is gone; waits until the bus
  // has seen mutter go.
  void stop(int signal = SIGTERM) {
    endSpawned(wevPid_);
    wevPid_ = -1;
    if (pid_ < 0) return;
    endSpawned(pid_, signal);
    pid_ = -1;
    bus_->await("down");
  }

  // What keytick needs to find the compositor and its bus.
  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + socket_};
  }
  const std::string& runtime() const { return runtime_; }
  const std::string& busAddress() const { return bus_->address(); }
  WevReport& wev() { return *wev_; }
  // The key events that reached wev since the last clear, once mutter has passed on everything
  // sent before now, and at least atLeast of them. mutter keeps the order of one session's
  // events, not always that of two: on a loaded machine, the last events of a session that had
  // just ended came after the test's own tap. So the atLeast events are waited for first, and
  // the tap then marks the end of any more.
  std::vector<KeyEvent> keysSoFar(size_t atLeast = 0) {
    wev_->waitForKeys(atLeast, 60s);
    bus_->tap();
    auto events = wev_->keysUntilReleaseOf(kMarker, 60s);
    wev_->clear();
    return events;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {}) + bus_->log();
  }

 private:
  std::string runtime_;
  std::unique_ptr<Bus> bus_;
  std::string log_, socket_;
  pid_t pid_ = -1, wevPid_ = -1;
  int wevOut_ = -1;
  std::unique_ptr<WevReport> wev_;
};

// mutter, wev, dbus-daemon are part of the test set-up: CI must have them, elsewhere their
// absence skips.
#define REQUIRE_TOOLS()                                     \
  requireTools({"mutter", "wev", "stdbuf", "dbus-daemon"}); \
  if (HasFatalFailure() || IsSkipped()) return

class MutterTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS();
    mutter_ = std::make_unique<Mutter>();
  }

  std::vector<std::string> env(std::vector<std::string> more) const {
    auto all = mutter_->env();
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  // keytick as the compositor's user.
  std::unique_ptr<Program> keytick(std::vector<std::string> more,
                                   Terminal terminal = Terminal::None) const {
    return std::make_unique<Program>(env(std::move(more)), terminal, nullptr,
                                     std::vector<std::string>{}, "", becomeCompositorUser);
  }

  std::unique_ptr<Mutter> mutter_;
};

// Every key of the vocabulary lands on the key of the same position of a US keyboard, the slash
// key for Undef; codes outside the vocabulary post nothing. The layer runs in a child of the
// test of the compositor's user.
TEST_F(MutterTest, EveryKeyCodeLandsOnItsUsKeyboardPosition) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    becomeCompositorUser();
    ::clearenv();
    for (const auto& entry : mutter_->env()) ::putenv(::strdup(entry.c_str()));
    try {
      auto kb = platform::openKeyEvents(platform::Scope());
      if (!kb) ::_exit(4);
      for (int64_t code = -1; code <= 200; ++code) {
        kb->post(code, true);
        kb->post(code, false);
      }
      kb->flush();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expectEveryKeyOnItsUsKey(mutter_->keysSoFar(kUsKeyEvents));
}

// Ticks of 200 ms, so that the events of one tick stand apart from the next; nothing in the
// first two seconds.
TEST_F(MutterTest, EachTickLiftsTheLastKeySetThenPressesTheNewOne) {
  auto start = Clock::now();
  auto run = keytick({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=200ms"});
  EXPECT_TRUE(mutter_->wev().waitForDowns(12, 20s)) << "keytick pressed too few keys";
  // mutter lets go of the keys of a client that is gone: the guardian is dismissed.
  EXPECT_EQ(childrenOf(run->pid()), std::vector<pid_t>());
  expectShutdownOn(*run, SIGINT);
  // mutter stamps the events itself as it takes them: a tick starts where the time jumps.
  expectEachTickLiftsTheLastSet(mutter_->keysSoFar(), start);
}

// With only WAYLAND_DISPLAY (and the runtime folder, where the bus is) set, a weights file of
// one character: the Wayland way finds GNOME's remote desktop by itself.
TEST_F(MutterTest, WeightsFileKeysLandOnTheirKeys) {
  std::string weights = readableFile("w.yaml", "k: 1\n");
  auto run = keytick({"OUTPUT_KEYBOARD=true", "INPUT_RANDOM_WEIGHT_FILE=" + weights});
  ASSERT_TRUE(mutter_->wev().waitForDowns(2, 20s)) << run->rest(1s);
  expectShutdownOn(*run, SIGINT);
  auto events = mutter_->keysSoFar();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.sym, "k") << describe(events);
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);
}

TEST_F(MutterTest, StopSignalsAndCtrlZLeaveNoKeyDown) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    auto run = keytick({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=20ms"});
    ASSERT_TRUE(mutter_->wev().waitForDowns(3, 20s)) << "keytick pressed too few keys";
    expectShutdownOn(*run, signal);
    auto events = mutter_->keysSoFar();
    EXPECT_EQ(keysLeftDown(events), "") << describe(events);
  }

  // Ctrl-Z lifts every key before keytick stops; after fg the typed keys are pressed again.
  auto run = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
  expectCtrlZLiftsTheKeysUntilContinued(*run, mutter_->wev(), [&] { return mutter_->keysSoFar(); });
}

// mutter goes away while keytick runs (the bus stays): one line, exit 2, terminal given back.
TEST_F(MutterTest, LostMutterIsFatalAndRestoresTheTerminal) {
  auto run = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
  run->type("k");
  ASSERT_TRUE(mutter_->wev().waitForDowns(1, 20s));
  mutter_->stop(SIGKILL);
  // keytick hears of the loss as the peer does, and notices it at its next key: keys are typed
  // until it has.
  std::optional<Line> report;
  for (int i = 0; i < 40 && !report; ++i) {
    run->type("j");
    report = run->line(500ms);
  }
  ASSERT_TRUE(report) << "keytick did not notice";
  EXPECT_EQ(report->text, "panic: lost the connection to GNOME's remote desktop");
  EXPECT_EQ(run->wait(), 2);
  EXPECT_EQ(run->rest(), "");
  EXPECT_EQ(run->mode().c_lflag, run->initialMode().c_lflag);
  EXPECT_EQ(run->mode().c_cc[VMIN], run->initialMode().c_cc[VMIN]);
}

// The calls of remote-desktop sessions on a bus and the ends of its connections, as dbus-monitor
// (in the runtime folder's user) sees them. dbus-monitor ends a message's last line only when
// the next one comes, so a line is read once the line after it has begun.
class BusMonitor : public LineReader {
 public:
  BusMonitor(const std::string& runtime, const std::string& address)
      : BusMonitor(runtime, address, pipeEnds()) {}
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;
  ~BusMonitor() override {
    endSpawned(pid_);
    ::close(fd_);
  }

  // The members of the session calls that the connection which asked for EI made, once it has
  // left the bus; what was seen of them after timeout.
  std::vector<std::string> callsOfTheEiClient(Clock::duration timeout) {
    static const std::regex call(R"(^method call .* sender=(\S+) .*member=(\w+))");
    static const std::regex arg(R"re(^\s+string "(.*)")re");
    auto deadline = Clock::now() + timeout;
    std::map<std::string, std::vector<std::string>> calls;
    std::string client;
    std::vector<std::string> args;  // of the last NameOwnerChanged
    for (;;) {
      auto line = readLine(deadline);
      if (!line) return calls[client];
      std::smatch m;
      if (std::regex_search(*line, m, call)) {
        calls[m[1]].push_back(m[2]);
        if (m[2] == "ConnectToEIS") client = m[1];
      } else if (line->find("member=NameOwnerChanged") != std::string::npos) {
        args.clear();
      } else if (std::regex_search(*line, m, arg)) {
        args.push_back(m[1]);
        // A unique name's old owner is itself once it leaves the bus.
        if (args.size() == 2 && !client.empty() && args[0] == client && args[1] == client)
          return calls[client];
      }
    }
  }

 private:
  BusMonitor(const std::string& runtime, const std::string& address, std::pair<int, int> out)
      : LineReader(out.first), fd_(out.first) {
    pid_ = spawnAsCompositorUser(
        {"stdbuf", "-oL", "dbus-monitor", "--address", address,
         "type='method_call',interface='org.gnome.Mutter.RemoteDesktop.Session'",
         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'"},
        {"XDG_RUNTIME_DIR=" + runtime, "HOME=" + runtime}, out.second, runtime + "/monitor.log");
    ::close(out.second);
    // It has become a monitor once the bus took its name away.
    if (!waitFor("member=NameLost", 30s)) throw std::runtime_error("dbus-monitor did not start");
  }
  static std::pair<int, int> pipeEnds() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return {ends[0], ends[1]};
  }

  int fd_;
  pid_t pid_ = -1;
};

// mutter 45 and later hand a remote-desktop session's keys to EI, which keytick takes instead
// of GNOME's own calls: the bus shows keytick asking for EI and making no such call.
class MutterEiTest : public MutterTest {
 protected:
  void SetUp() override {
    if (!KEYTICK_HAVE_EI) GTEST_SKIP() << "this build has no EI layer (libei 1.3 or later)";
    requireTools({"dbus-monitor"});
    if (HasFatalFailure() || IsSkipped()) return;
    MutterTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    monitor_ = std::make_unique<BusMonitor>(mutter_->runtime(), mutter_->busAddress());
  }

  std::unique_ptr<BusMonitor> monitor_;
};

TEST_F(MutterEiTest, EveryKeyArrivesThroughEiAndNoneThroughGnomesCalls) {
  auto start = Clock::now();
  auto run = keytick({"OUTPUT_KEYBOARD=true", "MAIN_INTERVAL_DURATION=200ms"});
  EXPECT_TRUE(mutter_->wev().waitForDowns(12, 20s)) << "keytick pressed too few keys";
  // mutter lets go of the keys of an EI client that is gone: no guardian runs.
  EXPECT_EQ(childrenOf(run->pid()), std::vector<pid_t>());
  expectShutdownOn(*run, SIGINT);
  auto calls = monitor_->callsOfTheEiClient(20s);
  EXPECT_EQ(calls, (std::vector<std::string>{"ConnectToEIS", "Start"}));
  expectEachTickLiftsTheLastSet(mutter_->keysSoFar(), start);
}

// Ctrl-C lifts the typed key; kill -9 leaves it to mutter, which lets go of it.
TEST_F(MutterEiTest, CtrlCLiftsTheKeysAndKillNineLeavesNoneDown) {
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    auto run = keytick({"INPUT_KEYBOARD=true", "OUTPUT_KEYBOARD=true"}, Terminal::Pseudo);
    run->type("k");
    ASSERT_TRUE(mutter_->wev().waitForDowns(1, 20s)) << run->rest(1s);
    if (signal == SIGINT) {
      run->type("\x03");
    } else {
      run->signal(SIGKILL);
    }
    EXPECT_EQ(run->wait(), signal == SIGKILL ? 128 + SIGKILL : 0);
    auto events = mutter_->keysSoFar();
    EXPECT_NE(events.size(), 0u);
    EXPECT_EQ(keysLeftDown(events), "") << describe(events);
  }
}

// A compositor with no protocol for keys, and on its bus the tests' peer as the owner of the
// remote-desktop name.
struct FakeGnome {
  explicit FakeGnome(const std::string& mode, bool nested = false)
      : bus(compositor.runtime(), mode, nested) {
    bus.await("owned");
  }
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> all = {"XDG_RUNTIME_DIR=" + compositor.runtime(),
                                    "WAYLAND_DISPLAY=wayland-seat-only", "OUTPUT_KEYBOARD=true"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  SeatOnlyCompositor compositor;
  Bus bus;
};

TEST(GnomeBus, RefusedSessionIsFatalWithGnomesReason) {
  REQUIRE_TOOLS();
  struct Row {
    std::string mode, report;
  } rows[] = {
      // A message that would break the line is kept on one.
      {"refuse-create",
       "panic: GNOME refused keytick a remote-desktop session: Remote desktop is off by policy\n"},
      {"refuse-start", "panic: GNOME refused keytick a remote-desktop session: Already started\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    FakeGnome gnome(row.mode);
    Program run(gnome.env(), Terminal::None, nullptr, {}, "", becomeCompositorUser);
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.rest(), row.report);
  }
}

// A remote desktop whose owner is neither the compositor WAYLAND_DISPLAY names nor a child of it
// is another compositor's (the desktop's, around a nested one): keytick does not take it.
TEST(GnomeBus, RemoteDesktopOfAnotherCompositorIsNotTaken) {
  REQUIRE_TOOLS();
  FakeGnome gnome("refuse-create", true);
  Program run(gnome.env(), Terminal::None, nullptr, {}, "", becomeCompositorUser);
  EXPECT_EQ(run.wait(), 2);
  EXPECT_EQ(run.rest(),
            "panic: Wayland display \"wayland-seat-only\" offers no way to post key events (no "
            "virtual keyboard, no KDE fake input, no GNOME remote desktop); set "
            "OUTPUT_KEYBOARD_SERVER=x11 to post to X11 windows through XWayland\n");
}

// A GNOME that does not answer refuses nothing. keytick waits for the answer past sd-bus's 25 s
// default, until a stop; it was reported as "refused" once that time had passed. A peer that
// leaves without answering is reported as not answering.
TEST(GnomeBus, UnansweredSessionIsWaitedForAndNeverRefused) {
  REQUIRE_TOOLS();
  {
    SCOPED_TRACE("GNOME silent");
    FakeGnome gnome("silent");
    Program run(gnome.env(), Terminal::None, nullptr, {}, "", becomeCompositorUser);
    gnome.bus.await("asked");
    auto report = run.line(27s);
    EXPECT_FALSE(report) << report->text;
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(std::regex_match(run.rest(), std::regex(R"(\d{4}/\d\d/\d\d [\d:]{8} shutdown\n)")));
  }
  {
    SCOPED_TRACE("GNOME gone without answering");
    FakeGnome gnome("vanish");
    Program run(gnome.env(), Terminal::None, nullptr, {}, "", becomeCompositorUser);
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.rest(),
              "panic: GNOME did not answer keytick's request for a remote-desktop session: "
              "Message recipient disconnected from message bus without replying\n");
  }
}

// Too few descriptors (prlimit --nofile): one report and exit status 2, whether keytick runs
// short of them or gets as far as GNOME's refusal; a thread made while connecting once threw
// where nothing caught it (std::terminate, status 134).
TEST(GnomeBus, TooFewDescriptorsEndWithOneReport) {
  REQUIRE_TOOLS();
  // UBSan's checks make a pipe of their own to test whether memory can be read.
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  FakeGnome gnome("refuse-create");
  std::vector<std::unique_ptr<Program>> runs;
  for (rlim_t n = 6; n <= 16; ++n) {
    runs.push_back(std::make_unique<Program>(gnome.env(), Terminal::None, nullptr,
                                             std::vector<std::string>{}, "", [n] {
                                               becomeCompositorUser();
                                               rlimit limit{n, n};
                                               ::setrlimit(RLIMIT_NOFILE, &limit);
                                             }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(std::to_string(6 + i) + " descriptors");
    EXPECT_EQ(runs[i]->wait(), 2);
    std::string err = runs[i]->rest();
    EXPECT_TRUE(std::regex_match(err, std::regex("panic: [^\n]+\n"))) << err;
  }
}

// Ctrl-C while the bus or GNOME does not answer stops keytick at once, in order.
TEST(GnomeBus, InterruptWhileNobodyAnswersStopsInOrder) {
  REQUIRE_TOOLS();
  {
    SCOPED_TRACE("GNOME silent");
    FakeGnome gnome("silent");
    Program run(gnome.env({"INPUT_KEYBOARD=true"}), Terminal::Pseudo, nullptr, {}, "",
                becomeCompositorUser);
    gnome.bus.await("asked");
    expectShutdownOn(run, SIGINT);
    EXPECT_EQ(run.mode().c_lflag, run.initialMode().c_lflag);
  }
  {
    SCOPED_TRACE("bus silent");
    SeatOnlyCompositor compositor;
    SilentServer bus(compositor.runtime() + "/bus");
    Program run({"XDG_RUNTIME_DIR=" + compositor.runtime(), "WAYLAND_DISPLAY=wayland-seat-only",
                 "OUTPUT_KEYBOARD=true", "INPUT_KEYBOARD=true"},
                Terminal::Pseudo);
    ASSERT_TRUE(bus.accept(20s)) << "keytick did not connect";
    expectShutdownOn(run, SIGINT);
    EXPECT_EQ(run.mode().c_lflag, run.initialMode().c_lflag);
  }
}

// The EI layer against the tests' own compositor side (ei_peer), which stands for KWin on the
// bus of a compositor without a way of its own: what a compositor may do to keytick's keyboard
// while it runs.
class EiPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!KEYTICK_HAVE_EI) GTEST_SKIP() << "this build has no EI layer (libei 1.3 or later)";
#ifndef KEYTICK_EI_PEER
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true")
      FAIL() << "the tests' EI peer needs libeis; scripts/setup.sh test installs it";
    GTEST_SKIP() << "the tests' EI peer needs libeis; scripts/setup.sh test installs it";
#endif
    requireTools({"dbus-daemon"});
  }

  // The peer in mode (nested: see Bus), and keytick, with the terminal as its source, posting
  // through it.
  void start([[maybe_unused]] const std::string& mode, [[maybe_unused]] bool nested = false) {
#ifdef KEYTICK_EI_PEER
    compositor_ = std::make_unique<SeatOnlyCompositor>();
    bus_ = std::make_unique<Bus>(compositor_->runtime(), mode, nested, KEYTICK_EI_PEER);
    bus_->await("owned");
    run_ = std::make_unique<Program>(
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + compositor_->runtime(),
                                 "WAYLAND_DISPLAY=wayland-seat-only", "OUTPUT_KEYBOARD=true",
                                 "INPUT_KEYBOARD=true"},
        Terminal::Pseudo, nullptr, std::vector<std::string>{}, "", becomeCompositorUser);
#endif
  }

  std::unique_ptr<SeatOnlyCompositor> compositor_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Program> run_;
};

// K is evdev code 37. keytick reads the terminal, so no tick comes between the typed keys: the
// press on the new keyboard (mutter makes one for a new keymap) is the layer's own.
TEST_F(EiPeerTest, ReplacedKeyboardHasTheHeldKeyPressedOnIt) {
  start("ready");
  ASSERT_TRUE(bus_->says("emulating"));
  run_->type("k");
  ASSERT_TRUE(bus_->says("key 37 1"));
  bus_->send("replace");
  EXPECT_TRUE(bus_->says("emulating"));
  EXPECT_TRUE(bus_->says("key 37 1"));
  run_->type("\x03");
  EXPECT_TRUE(bus_->says("key 37 0"));
  EXPECT_EQ(run_->wait(), 0);
  EXPECT_EQ(run_->mode().c_lflag, run_->initialMode().c_lflag);
}

// The seat taken away ends keytick with one line naming the compositor, at its next key.
TEST_F(EiPeerTest, SeatTakenAwayIsOneLineNamingTheCompositor) {
  start("ready");
  ASSERT_TRUE(bus_->says("emulating"));
  run_->type("k");
  ASSERT_TRUE(bus_->says("key 37 1"));
  bus_->send("drop-seat");
  std::optional<Line> report;
  for (int i = 0; i < 40 && !report; ++i) {
    run_->type("j");
    report = run_->line(500ms);
  }
  ASSERT_TRUE(report) << "keytick did not notice";
  EXPECT_EQ(report->text, "panic: KWin took keytick's emulated-input seat away");
  EXPECT_EQ(run_->wait(), 2);
  EXPECT_EQ(run_->rest(), "");
  EXPECT_EQ(run_->mode().c_lflag, run_->initialMode().c_lflag);
}

// EI whose owner is neither the compositor WAYLAND_DISPLAY names nor a child of it is another
// compositor's: keytick does not take it.
TEST_F(EiPeerTest, EiOfAnotherCompositorIsNotTaken) {
  start("ready", true);
  EXPECT_EQ(run_->wait(), 2);
  EXPECT_EQ(run_->rest(),
            "panic: Wayland display \"wayland-seat-only\" offers no way to post key events (no "
            "virtual keyboard, no KDE fake input, no GNOME remote desktop); set "
            "OUTPUT_KEYBOARD_SERVER=x11 to post to X11 windows through XWayland\n");
}

// Ctrl-C ends keytick in order while it waits for the compositor's answer, and while it waits
// for a keyboard it may use.
TEST_F(EiPeerTest, InterruptWhileWaitingForTheCompositorStopsInOrder) {
  for (const char* mode : {"silent", "paused"}) {
    SCOPED_TRACE(mode);
    start(mode);
    // Paused: keytick has bound the seat and waits for its keyboard to be resumed.
    ASSERT_TRUE(bus_->says(std::string_view(mode) == "paused" ? "bound" : "asked"));
    expectShutdownOn(*run_, SIGINT);
    EXPECT_EQ(run_->mode().c_lflag, run_->initialMode().c_lflag);
  }
}

}  // namespace
}  // namespace keytick::test
