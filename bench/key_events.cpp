#include "key_events.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "child.hpp"
#include "counters.hpp"

namespace keytick::bench {
namespace {

struct Interval {
  const char* text;
  int64_t ns;
};
constexpr Interval kIntervals[] = {{"1ms", 1'000'000}, {"10ms", 10'000'000}};

// The key-event device presses nothing for its first two seconds.
constexpr auto kHoldOff = std::chrono::seconds(2);

// Ticks after the hold-off before the watched stretch: by then every letter the random source
// presses has been pressed and released, and a layer that makes a key's message at its first
// use, or sd-bus, which sets up a message's buffers at its first send, is in its steady state.
constexpr int64_t kWarmUpTicks = 100;
constexpr auto kMinWarmUp = std::chrono::milliseconds(300);

// What fd gives until it has given marker, reaches its end, or 20 s have passed.
std::string readUntil(int fd, std::string_view marker) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string text;
  while (text.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    char chunk[512];
    ssize_t got = n == 1 ? read(fd, chunk, sizeof chunk) : 0;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

// An Xvfb of its own on the first free display, ended with this object.
class Xvfb {
 public:
  Xvfb() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) die("pipe");
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(ready[1], 3);  // without close-on-exec, for -displayfd
      int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
             "320x240x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    // Xvfb writes its display number once it accepts connections; nothing when it fails.
    std::string number = readUntil(ready[0], "\n");
    close(ready[0]);
    if (number.find('\n') != std::string::npos)
      display_ = ":" + number.substr(0, number.find('\n'));
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // "" when it did not start (not installed, or it failed).
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// sway, the two KWins or mutter, and wev, to be ended should the bench itself be stopped by a
// signal while they run: wev spins once its compositor is gone, and as the compositor's child it
// is no child of ours. The compositors lead process groups of their own (KWin's and mutter's hold
// their session buses too).
std::atomic<pid_t> endOnSignal[7] = {-1, -1, -1, -1, -1, -1, -1};

extern "C" void endServersAndStop(int signal) {
  for (auto& pid : endOnSignal)
    if (pid_t p = pid.load(); p > 0) kill(-p, SIGTERM);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The user the servers, and keytick beside them, run as under root.
constexpr uid_t kNobody = 65534;

// In a forked child: becomes args[0] (looked up on PATH) with exactly env, else exits 127.
[[noreturn]] void execWith(std::vector<std::string>& args, std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execvpe(argv[0], argv.data(), envp.data());
  _exit(127);
}

// The file capability kwin_wayland carries; a program started from here can be granted it only
// when it is in the bounding set.
constexpr int kCapSysResource = 24;

bool mayGrant(int capability) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("CapBnd:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> capability & 1) != 0;
  return false;
}

// An applications menu that takes in every desktop entry, as a Plasma session has one: KDE's
// service cache finds the entries only through a menu, and KService 6 ships none.
constexpr const char* kApplicationsMenu =
    "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/>"
    "<Include><All/></Include></Menu>\n";

// A headless compositor of its own, with wev's window focused in it so that the keys are
// delivered to a client as on a desktop, ended with this object. sway refuses to run as root and
// KWin sees only its own user's clients: under root they run as nobody, in a runtime folder that
// nobody owns. KWin gets a session bus of its own. Kwin: a desktop entry for each of programs
// (by its path: keytick, and the fake input's reference) that lets it post through fake input,
// and KWin's EI plugin (6.1 and later), which keytick would take first, turned off. KwinEi: the
// EI plugin on and no desktop entry, so that only EI takes keys.
class Compositor {
 public:
  enum class Kind { Sway, Kwin, KwinEi };

  // slot: the first of two entries of endOnSignal that this compositor may use.
  Compositor(Kind kind, const std::vector<std::string>& programs, int slot) : slot_(slot) {
    std::vector<const char*> tools = {"wev", "stdbuf"};
    if (kind == Kind::Sway)
      tools.push_back("sway");
    else
      tools.insert(tools.end(), {"kwin_wayland", "dbus-run-session"});
    for (const char* tool : tools) {
      if (onPath(tool).empty()) {
        failure_ = std::string(tool) + " is not installed (scripts/setup.sh bench installs it)";
        return;
      }
    }
    char folder[] = "/tmp/keytick-bench-XXXXXX";
    if (!mkdtemp(folder)) die("mkdtemp");
    runtime_ = folder;
    toUser(runtime_);
    // wev names itself first, as it is not our child and is ended by its process id; it prints
    // its surface's events only, the first of which says its window is up. Its report comes
    // through a FIFO of its own, apart from the compositor's output.
    std::string report = runtime_ + "/report", observer = runtime_ + "/observer";
    if (mkfifo(report.c_str(), 0600) != 0) die("mkfifo");
    toUser(report);
    writeFile(observer,
              "#!/bin/sh\nexec >" + report +
                  "\necho observer $$\necho \"bus $DBUS_SESSION_BUS_ADDRESS\"\n"
                  "exec stdbuf -oL wev -f xdg_surface\n",
              0755);
    // Opened before a writer exists: poll waits for the first one.
    out_ = open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (out_ < 0) die("open " + report);
    std::string log = runtime_ + "/compositor.log";
    std::vector<std::string> args, env = {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_};
    if (kind == Kind::Sway) {
      std::string config = runtime_ + "/config";
      writeFile(config,
                "output HEADLESS-1 resolution 640x480\nxwayland disable\nexec " + observer + "\n",
                0644);
      args = {"sway", "-c", config};
      env.insert(env.end(),
                 {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
    } else {
      std::string data = runtime_ + "/data", applications = data + "/applications";
      std::string config = runtime_ + "/config", menus = config + "/menus";
      std::filesystem::create_directories(applications);
      std::filesystem::create_directories(menus);
      for (const std::string& folder : {data, applications, config, menus}) toUser(folder);
      writeFile(menus + "/applications.menu", kApplicationsMenu, 0644);
      bool ei = kind == Kind::KwinEi;
      writeFile(config + "/kwinrc",
                std::string("[Plugins]\neisEnabled=") + (ei ? "true" : "false") + "\n", 0644);
      toUser(menus + "/applications.menu");
      toUser(config + "/kwinrc");
      for (size_t i = 0; i < programs.size() && !ei; ++i) {
        writeFile(applications + "/keytick-" + std::to_string(i) + ".desktop",
                  "[Desktop Entry]\nType=Application\nName=keytick\nNoDisplay=true\nExec=" +
                      std::filesystem::canonical(programs[i]).string() +
                      "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n",
                  0644);
      }
      std::string kwin = onPath("kwin_wayland");
      if (!mayGrant(kCapSysResource)) {
        // A copy without the capability, under its own name: KWin loads its platform plugin
        // only into a program called kwin_wayland.
        std::filesystem::create_directory(runtime_ + "/bin");
        std::filesystem::copy_file(kwin, runtime_ + "/bin/kwin_wayland");
        kwin = runtime_ + "/bin/kwin_wayland";
      }
      socket_ = "wayland-bench";
      args = {"dbus-run-session",
              "--",
              kwin,
              "--virtual",
              "--no-lockscreen",
              "--no-global-shortcuts",
              "--no-kactivities",
              "--socket",
              socket_,
              observer};
      env.insert(env.end(), {"XDG_DATA_HOME=" + data, "XDG_CONFIG_HOME=" + config});
    }
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      setsid();
      int null = open("/dev/null", O_RDWR);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
           setresuid(kNobody, kNobody, kNobody) != 0))
        _exit(126);
      execWith(args, env);
    }
    endOnSignal[slot_] = pid_;
    for (int signal : kStopSignals) ::signal(signal, endServersAndStop);
    std::string said = readUntil(out_, "xdg_surface] configure");
    if (auto at = said.find("observer "); at != std::string::npos)
      endOnSignal[slot_ + 1] = observer_ = std::atoi(said.c_str() + at + 9);
    // KWin's EI is on its session bus, which only the compositor's children are told of.
    if (auto at = said.find("bus "); at != std::string::npos && kind == Kind::KwinEi)
      bus_ = said.substr(at + 4, said.find('\n', at) - at - 4);
    // Left open and unread: wev prints nothing more once its window is up.
    if (kind == Kind::Sway) {
      for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
        std::string name = entry.path().filename();
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket_ = name;
      }
    }
    if (said.find("xdg_surface] configure") == std::string::npos || socket_.empty() ||
        (kind == Kind::KwinEi && bus_.empty()))
      failure_ = args[0] + " did not start wev within 20 s: " + lastLine(log);
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  ~Compositor() {
    endOnSignal[slot_] = endOnSignal[slot_ + 1] = -1;
    if (observer_ > 0) kill(observer_, SIGTERM);
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
  }

  // "" when it is up.
  const std::string& failure() const { return failure_; }
  // What reaches it, for keytick (which, as root, may enter nobody's folder): with KwinEi its
  // session bus too.
  std::vector<std::string> env() const {
    std::vector<std::string> out = {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + socket_};
    if (!bus_.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    return out;
  }

  // The path of an executable on PATH, or "".
  static std::string onPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + tool;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
  }

 private:
  static void toUser(const std::string& path) {
    if (geteuid() == 0 && chown(path.c_str(), kNobody, kNobody) != 0) die("chown " + path);
  }
  static void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    if (chmod(path.c_str(), mode) != 0) die("chmod " + path);
  }
  static std::string lastLine(const std::string& path) {
    std::ifstream in(path);
    std::string line, last = "(no log)";
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    return last;
  }
  int slot_;
  std::string runtime_, socket_, bus_, failure_;
  pid_t pid_ = -1, observer_ = -1;
  int out_ = -1;
};

// A headless mutter on a session bus of its own (dbus-run-session) with wev's window in it, all
// in one process group ended with this object. The bus takes only its own user: under root they
// and the keytick that posts to them run as nobody.
class Mutter {
 public:
  Mutter() {
    for (const char* tool : {"mutter", "wev", "stdbuf", "dbus-run-session", "gdbus"}) {
      if (Compositor::onPath(tool).empty()) {
        failure_ = std::string(tool) + " is not installed (scripts/setup.sh bench installs it)";
        return;
      }
    }
    char folder[] = "/tmp/keytick-bench-XXXXXX";
    if (!mkdtemp(folder)) die("mkdtemp");
    runtime_ = folder;
    if (geteuid() == 0 && chown(folder, kNobody, kNobody) != 0) die("chown " + runtime_);
    // The bus's address first; wev once mutter owns its remote-desktop name, which it takes once
    // its Wayland socket is up.
    std::string session = runtime_ + "/session";
    std::ofstream(session)
        << "#!/bin/sh\necho \"bus $DBUS_SESSION_BUS_ADDRESS\"\n"
        << "mutter --headless --wayland --no-x11 --virtual-monitor 800x600 &\n"
        << "gdbus wait --session --timeout 20 org.gnome.Mutter.RemoteDesktop &&\n"
        << "WAYLAND_DISPLAY=wayland-0 exec stdbuf -oL wev -f xdg_surface\n";
    if (chmod(session.c_str(), 0755) != 0) die("chmod " + session);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
    std::string log = runtime_ + "/mutter.log";
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDONLY);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      const char* path = std::getenv("PATH");
      std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + runtime_,
                                      std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
      std::vector<std::string> args = {"dbus-run-session", "--", session};
      if (geteuid() == 0)
        args.insert(args.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      execWith(args, env);
    }
    close(out[1]);
    endOnSignal[4] = pid_;
    for (int signal : kStopSignals) ::signal(signal, endServersAndStop);
    std::string said = readUntil(out[0], "xdg_surface] configure");
    out_ = out[0];
    if (auto at = said.find("bus "); at != std::string::npos)
      bus_ = said.substr(at + 4, said.find('\n', at) - at - 4);
    if (said.find("xdg_surface] configure") == std::string::npos || bus_.empty())
      failure_ = "mutter did not start wev within 20 s: " + log;
  }
  Mutter(const Mutter&) = delete;
  Mutter& operator=(const Mutter&) = delete;
  ~Mutter() {
    endOnSignal[4] = -1;
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    // mutter, no child of ours, may still be removing its files.
    std::error_code ignored;
    for (int i = 0; i < 3 && !runtime_.empty() && std::filesystem::exists(runtime_); ++i)
      std::filesystem::remove_all(runtime_, ignored);
  }

  // "" when it is up.
  const std::string& failure() const { return failure_; }
  // What reaches it: the compositor, which offers no protocol for keys, and its bus.
  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=wayland-0",
            "DBUS_SESSION_BUS_ADDRESS=" + bus_};
  }

 private:
  std::string runtime_, bus_, failure_;
  pid_t pid_ = -1;
  int out_ = -1;
};

PerTick figures(const Watch& w, int64_t interval) {
  PerTick p;
  p.ticks = (w.to - w.from) / interval;
  if (p.ticks == 0) return p;
  p.cpu = static_cast<double>(w.cpuNs) / static_cast<double>(p.ticks);
  if (w.syscalls >= 0) p.syscalls = static_cast<double>(w.syscalls) / static_cast<double>(p.ticks);
  if (w.allocs >= 0) p.allocs = static_cast<double>(w.allocs) / static_cast<double>(p.ticks);
  return p;
}

// The seed of the draws of keytick and of the references, so that both post the same events.
constexpr const char* kSeed = "1";

// How far apart two counts of system calls per tick may be and still be equal: a tick at either
// edge of the watched stretch may come with or without its calls, and the two programs' stretches
// cover their draws a few ticks apart.
constexpr double kSameCalls = 0.02;

// A key-event layer, how keytick and its reference are started for it and the environment that
// reaches its server.
struct Layer {
  std::string name;    // as the rows name it
  std::string server;  // as OUTPUT_KEYBOARD_SERVER names it
  std::vector<std::string> env;
  // Run as the compositor's user: so that KWin recognises keytick, and that mutter's session
  // bus, which takes only its own user, lets it in.
  bool asNobody;
  std::string reference{};  // the reference program; "" when the build has none or it failed
};

// Whether this build has the EI layer, which keytick takes on every compositor that offers it
// (KWin 6.1 and mutter 45 and later) before their other ways.
constexpr bool kHaveEi = KEYTICK_BENCH_HAVE_EI;

// The layer's reference (bench/<layer>_reference.cpp), built beside the tick loop's reference;
// "" when the build has none.
std::string referenceOf(const std::string& layer) {
  std::string path = std::string(KEY_REFERENCE_DIR) + "/keytick_" + layer + "_reference";
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

// How many times each interval's programs are started afresh: one run of two programs side by
// side swings by a third either way on a busy machine, the median of several much less.
constexpr int kRounds = 5;

// What one round measured for one layer.
struct Round {
  PerTick keys, reference, text;  // reference.ticks 0: it did not run
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of each figure over the rounds, and of the ratios of keytick's to its reference's.
KeyEventRow summary(const std::string& layer, const std::string& interval,
                    const std::vector<Round>& rounds) {
  KeyEventRow row{layer, interval, {}, {}, {}, 0, 0, static_cast<int>(rounds.size())};
  auto each = [&](auto figure) {
    std::vector<double> values;
    for (const Round& r : rounds)
      if (auto v = figure(r); v >= 0) values.push_back(v);
    return values.empty() ? -1 : median(values);
  };
  auto of = [&](PerTick Round::*program, PerTick* into) {
    into->ticks = static_cast<int64_t>(
        each([&](const Round& r) { return static_cast<double>((r.*program).ticks); }));
    into->cpu = each([&](const Round& r) { return (r.*program).cpu; });
    into->syscalls = each([&](const Round& r) { return (r.*program).syscalls; });
    // The most of any round: a tick's steady state allocates nothing, in every round.
    into->allocs = -1;
    for (const Round& r : rounds) into->allocs = std::max(into->allocs, (r.*program).allocs);
  };
  of(&Round::keys, &row.keys);
  of(&Round::text, &row.text);
  if (rounds.empty() || rounds[0].reference.ticks == 0) return row;
  of(&Round::reference, &row.reference);
  row.cpuRatio =
      each([](const Round& r) { return r.reference.cpu > 0 ? r.keys.cpu / r.reference.cpu : -1; });
  row.callsRatio = each([](const Round& r) {
    return r.keys.syscalls >= 0 && r.reference.syscalls > 0 ? r.keys.syscalls / r.reference.syscalls
                                                            : -1;
  });
  return row;
}

// One round at one interval: the text device, and each layer's keytick and reference, all at
// once, so that whatever else the machine does falls on all alike; in every other round each
// reference starts before its keytick. nullopt for a layer whose keytick failed (skipped says
// why).
std::vector<std::optional<Round>> runRound(const std::vector<Layer>& layers,
                                           const std::string& keytick, const std::string& setpriv,
                                           const std::string& referenceSlack,
                                           const Interval& interval, bool countSyscalls,
                                           double seconds, bool referenceFirst,
                                           std::vector<std::string>* skipped) {
  std::string every = std::string("MAIN_INTERVAL_DURATION=") + interval.text;
  AllocCounter textAllocs;
  Child text({keytick}, textAllocs.env({every}));
  std::vector<std::unique_ptr<AllocCounter>> keysAllocs;
  std::vector<std::unique_ptr<Child>> keys, references;
  for (const Layer& layer : layers) {
    std::vector<std::string> env = {every, "OUTPUT_KEYBOARD=true",
                                    "OUTPUT_KEYBOARD_SERVER=" + layer.server,
                                    std::string("INPUT_RANDOM_SEED=") + kSeed};
    env.insert(env.end(), layer.env.begin(), layer.env.end());
    std::vector<std::string> asUser;
    if (layer.asNobody) asUser = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    keysAllocs.push_back(std::make_unique<AllocCounter>());
    if (layer.asNobody) keysAllocs.back()->allowUser(65534);
    auto startKeytick = [&] {
      std::vector<std::string> argv = asUser;
      argv.push_back(keytick);
      keys.push_back(std::make_unique<Child>(argv, keysAllocs.back()->env(env)));
    };
    auto startReference = [&] {
      references.emplace_back();
      if (layer.reference.empty()) return;
      std::vector<std::string> argv = asUser;
      argv.insert(argv.end(),
                  {layer.reference, std::to_string(interval.ns), referenceSlack, kSeed});
      references.back() = std::make_unique<Child>(argv, layer.env);
    };
    if (referenceFirst) {
      startReference();
      startKeytick();
    } else {
      startKeytick();
      startReference();
    }
  }
  Watch textWatch(text, countSyscalls, &textAllocs);
  std::vector<std::unique_ptr<Watch>> keysWatch, referencesWatch;
  for (size_t i = 0; i < keys.size(); ++i) {
    keysWatch.push_back(std::make_unique<Watch>(*keys[i], countSyscalls, keysAllocs[i].get()));
    referencesWatch.push_back(references[i] ? std::make_unique<Watch>(*references[i], countSyscalls)
                                            : nullptr);
  }
  // Past start-up and the key-event device's hold-off before its first press.
  std::this_thread::sleep_for(
      kHoldOff + std::max<std::chrono::nanoseconds>(
                     kMinWarmUp, std::chrono::nanoseconds(kWarmUpTicks * interval.ns)));
  // Each keytick's watch beside its reference's, so that the two cover nearly the same stretch.
  auto everyWatch = [&](auto step) {
    step(textWatch);
    for (size_t i = 0; i < keys.size(); ++i) {
      step(*keysWatch[i]);
      if (referencesWatch[i]) step(*referencesWatch[i]);
    }
  };
  everyWatch([](Watch& w) { w.start(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  everyWatch([](Watch& w) { w.end(); });
  everyWatch([](Watch& w) { w.collect(); });
  text.interrupt();
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i]->interrupt();
    if (references[i]) references[i]->interrupt();
  }
  text.finish();
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i]->finish();
    if (references[i]) references[i]->finish();
  }
  if (!text.exitedCleanly())
    throw std::runtime_error(std::string("keytick did not stop cleanly at ") + interval.text);
  std::vector<std::optional<Round>> out(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    if (!keys[i]->exitedCleanly()) {
      skipped->push_back(layers[i].name +
                         ": keytick with key events did not run: " + keys[i]->log());
      continue;
    }
    Round r{figures(*keysWatch[i], interval.ns), {}, figures(textWatch, interval.ns)};
    if (references[i] && !references[i]->exitedCleanly())
      skipped->push_back(layers[i].name + " reference did not run: " + references[i]->log());
    else if (references[i])
      r.reference = figures(*referencesWatch[i], interval.ns);
    out[i] = r;
  }
  return out;
}

}  // namespace

KeyEvents measureKeyEvents(const std::string& keytick, const std::string& referenceSlack,
                           bool countSyscalls, double seconds) {
  KeyEvents out;
  std::vector<Layer> layers;
  // file: the name of the layer's reference, when it is not the row's.
  auto add = [&](Layer layer, const std::string& file = "") {
    layer.reference = referenceOf(file.empty() ? layer.name : file);
    if (layer.reference.empty())
      out.skipped.push_back(layer.name +
                            " reference: not in this build (its library was not found)");
    layers.push_back(std::move(layer));
  };
  Xvfb server;
  if (server.display().empty())
    out.skipped.push_back("x11: Xvfb did not start (scripts/setup.sh bench installs xvfb)");
  else
    add({"x11", "x11", {"DISPLAY=" + server.display()}, false});
  Compositor sway(Compositor::Kind::Sway, {}, 0);
  if (!sway.failure().empty())
    out.skipped.push_back("wayland: " + sway.failure());
  else
    add({"wayland", "wayland", sway.env(), false});
  std::vector<std::string> fakeInputPrograms = {keytick};
  if (std::string kde = referenceOf("kde"); !kde.empty()) fakeInputPrograms.push_back(kde);
  Compositor kwin(Compositor::Kind::Kwin, fakeInputPrograms, 2);
  if (!kwin.failure().empty())
    out.skipped.push_back("kde: " + kwin.failure());
  else
    add({"kde", "wayland", kwin.env(), geteuid() == 0});
  // EI on KWin: a KWin of its own, which names no program, with its EI plugin (kwin-common).
  std::optional<Compositor> kwinEi;
  if (!kHaveEi) {
    out.skipped.push_back("ei: this build has no EI layer (it needs libei 1.3 or later)");
  } else {
    kwinEi.emplace(Compositor::Kind::KwinEi, std::vector<std::string>{}, 5);
    if (!kwinEi->failure().empty())
      out.skipped.push_back("ei (kwin): " + kwinEi->failure());
    else
      add({"ei (kwin)", "wayland", kwinEi->env(), geteuid() == 0}, "ei");
  }
  // setpriv becomes keytick (the same process) once it has changed the user.
  std::string setpriv = Compositor::onPath("setpriv");
  // GNOME's remote desktop, which keytick finds by itself under a compositor without the
  // virtual keyboard.
  // With EI in the build that is what keytick takes on a mutter that has it (45 and later), and
  // the row is EI's; GNOME's own calls, for mutter 43 and 44, are measured by a build without it.
  Mutter gnome;
  std::string mutterLayer = kHaveEi ? "ei (mutter)" : "gnome";
  if (!gnome.failure().empty()) {
    out.skipped.push_back(mutterLayer + ": " + gnome.failure());
  } else if (kHaveEi) {
    add({mutterLayer, "wayland", gnome.env(), geteuid() == 0}, "ei");
    out.skipped.push_back(
        "gnome: keytick takes EI on this mutter; GNOME's own calls (mutter 43 and 44) are "
        "measured by a build without the EI layer");
  } else {
    add({mutterLayer, "wayland", gnome.env(), geteuid() == 0});
  }

  for (const Interval& interval : kIntervals) {
    // Each layer's figures of each round: keytick's, its reference's, and the text device's.
    std::vector<std::vector<Round>> rounds(layers.size());
    for (int round = 0; round < kRounds && !layers.empty(); ++round) {
      std::vector<std::optional<Round>> ran =
          runRound(layers, keytick, setpriv, referenceSlack, interval, countSyscalls, seconds,
                   round % 2 == 1, &out.skipped);
      // A layer whose keytick failed is left out from here on, with what keytick said; a
      // reference that failed, likewise.
      std::vector<Layer> working;
      std::vector<std::vector<Round>> kept;
      for (size_t i = 0; i < layers.size(); ++i) {
        if (!ran[i]) continue;
        if (ran[i]->reference.ticks == 0) {
          layers[i].reference.clear();
          for (Round& r : rounds[i]) r.reference = {};
        }
        rounds[i].push_back(*ran[i]);
        working.push_back(layers[i]);
        kept.push_back(std::move(rounds[i]));
      }
      layers = std::move(working);
      rounds = std::move(kept);
    }
    for (size_t i = 0; i < layers.size(); ++i)
      out.rows.push_back(summary(layers[i].name, interval.text, rounds[i]));
  }
  return out;
}

void printKeyEvents(const KeyEvents& k) {
  std::printf(
      "key events: keytick posting key events beside its layer's reference, and keytick writing "
      "lines, %d rounds; the median of each\n",
      k.rows.empty() ? 0 : k.rows[0].rounds);
  std::printf("%-8s %-11s %-9s %8s %9s %8s %11s\n", "interval", "layer", "program", "ticks",
              "cpu/tick", "sys/tick", "allocs/tick");
  auto print = [](const KeyEventRow& row, const char* layer, const char* program,
                  const PerTick& p) {
    std::printf("%-8s %-11s %-9s %8lld %9s %8s %11s\n", row.interval.c_str(), layer, program,
                static_cast<long long>(p.ticks), nanos(p.cpu).c_str(), perTick(p.syscalls).c_str(),
                perTick(p.allocs).c_str());
  };
  for (size_t i = 0; i < k.rows.size(); ++i) {
    const KeyEventRow& row = k.rows[i];
    // The text device ran once per interval, beside every layer.
    if (i == 0 || k.rows[i - 1].interval != row.interval) print(row, "-", "text", row.text);
    print(row, row.layer.c_str(), "keytick", row.keys);
    if (row.reference.ticks == 0) continue;
    print(row, row.layer.c_str(), "reference", row.reference);
    std::printf("%-8s %-11s %-9s %8s %9s %8s\n", row.interval.c_str(), row.layer.c_str(), "ratio",
                "", row.cpuRatio > 0 ? ratio(row.cpuRatio, 1).c_str() : "-",
                row.callsRatio > 0 ? ratio(row.callsRatio, 1).c_str() : "-");
  }
  for (const std::string& why : k.skipped) std::printf("skipped %s\n", why.c_str());
}

std::vector<Target> keyEventTargets(const KeyEvents& k) {
  std::vector<Target> out;
  char text[200];
  for (const KeyEventRow& row : k.rows) {
    const PerTick &keys = row.keys, &reference = row.reference;
    std::snprintf(text, sizeof text, "%s %s cpu/tick median ratio %.2f <= 1.15 (%s against %s)",
                  row.layer.c_str(), row.interval.c_str(), row.cpuRatio, nanos(keys.cpu).c_str(),
                  nanos(reference.cpu).c_str());
    out.push_back(target(text, row.cpuRatio <= 1.15, row.cpuRatio > 0));
    bool counted = reference.ticks > 0 && keys.syscalls >= 0 && reference.syscalls >= 0;
    std::snprintf(text, sizeof text, "%s %s sys/tick %s <= reference's %s", row.layer.c_str(),
                  row.interval.c_str(), perTick(keys.syscalls).c_str(),
                  perTick(counted ? reference.syscalls : -1).c_str());
    out.push_back(target(text, keys.syscalls <= reference.syscalls + kSameCalls, counted));
  }
  return out;
}

}  // namespace keytick::bench
