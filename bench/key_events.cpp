#include "key_events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// sway and wev, and mutter's process group, to be ended should the bench itself be stopped by a
// signal while they run: wev spins once its compositor is gone, and as sway's child it is no
// child of ours.
std::atomic<pid_t> endOnSignal[3] = {-1, -1, -1};

extern "C" void endServersAndStop(int signal) {
  for (int i = 0; i < 2; ++i)
    if (pid_t p = endOnSignal[i].load(); p > 0) kill(p, SIGTERM);
  if (pid_t p = endOnSignal[2].load(); p > 0) kill(-p, SIGTERM);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool onPath(const std::string& tool) {
  std::string command = "command -v " + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A headless sway of its own, with wev's window focused in it so that the keys are delivered
// to a client as on a desktop, ended with this object. sway refuses to run as root: under root
// it runs as nobody, in a runtime folder that nobody owns.
class Sway {
 public:
  Sway() {
    if (!onPath("sway") || !onPath("wev")) {
      failure_ = "sway or wev is not installed (scripts/setup.sh bench installs them)";
      return;
    }
    char folder[] = "/tmp/keytick-bench-XXXXXX";
    if (!mkdtemp(folder)) die("mkdtemp");
    runtime_ = folder;
    if (geteuid() == 0 && chown(folder, kNobody, kNobody) != 0) die("chown " + runtime_);
    // wev names itself first, as it is not sway's child and is ended by its process id; it
    // prints its surface's events only, the first of which says its window is up.
    std::string observer = runtime_ + "/observer", config = runtime_ + "/config";
    writeFile(observer, "#!/bin/sh\necho observer $$\nexec stdbuf -oL wev -f xdg_surface\n", 0755);
    writeFile(config,
              "output HEADLESS-1 resolution 640x480\nxwayland disable\nexec " + observer + "\n",
              0644);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
    std::string log = runtime_ + "/sway.log";
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDONLY);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      const char* path = std::getenv("PATH");
      std::vector<std::string> env = {
          "XDG_RUNTIME_DIR=" + runtime_, std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
          "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
      std::vector<std::string> args;
      if (geteuid() == 0) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      args.insert(args.end(), {"sway", "-c", config});
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    endOnSignal[0] = pid_;
    for (int signal : kStopSignals) ::signal(signal, endServersAndStop);
    std::string said = readUntil(out[0], "xdg_surface] configure");
    if (auto at = said.find("observer "); at != std::string::npos)
      endOnSignal[1] = observer_ = std::atoi(said.c_str() + at + 9);
    // Left open and unread: wev prints nothing more once its window is up.
    out_ = out[0];
    for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
      std::string name = entry.path().filename();
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket_ = name;
    }
    if (said.find("xdg_surface] configure") == std::string::npos || socket_.empty())
      failure_ = "sway did not start wev within 20 s: " + lastLine(log);
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;
  ~Sway() {
    for (auto& pid : endOnSignal) pid = -1;
    for (int signal : kStopSignals) ::signal(signal, SIG_DFL);
    if (observer_ > 0) kill(observer_, SIGTERM);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
  }

  // "" when it is up.
  const std::string& failure() const { return failure_; }
  // What reaches it, for keytick (which, as root, may enter nobody's folder).
  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + socket_};
  }

 private:
  static constexpr uid_t kNobody = 65534;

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
  std::string runtime_, socket_, failure_;
  pid_t pid_ = -1, observer_ = -1;
  int out_ = -1;
};

// A headless mutter on a session bus of its own (dbus-run-session) with wev's window in it, all
// in one process group ended with this object. The bus takes only its own user: under root they
// and the keytick that posts to them run as nobody.
class Mutter {
 public:
  Mutter() {
    if (!onPath("mutter") || !onPath("wev") || !onPath("dbus-run-session") || !onPath("gdbus")) {
      failure_ =
          "mutter, wev, dbus-run-session or gdbus is not installed (scripts/setup.sh bench "
          "installs them)";
      return;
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
      std::vector<std::string> args = asUser({"dbus-run-session", "--", session});
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    endOnSignal[2] = pid_;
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
    endOnSignal[2] = -1;
    for (int signal : kStopSignals) ::signal(signal, SIG_DFL);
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
  // argv run as the bus's user.
  static std::vector<std::string> asUser(std::vector<std::string> argv) {
    if (geteuid() == 0)
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
  }

 private:
  static constexpr uid_t kNobody = 65534;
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
  return p;
}

// A key-event layer, how keytick is started for it and the environment that reaches its server.
struct Layer {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // OUTPUT_KEYBOARD_SERVER among them
};

}  // namespace

KeyEvents measureKeyEvents(const std::string& keytick, bool countSyscalls, double seconds) {
  KeyEvents out;
  std::vector<Layer> layers;
  Xvfb server;
  if (server.display().empty())
    out.skipped.push_back("x11: Xvfb did not start (scripts/setup.sh bench installs xvfb)");
  else
    layers.push_back(
        {"x11", {keytick}, {"OUTPUT_KEYBOARD_SERVER=x11", "DISPLAY=" + server.display()}});
  Sway compositor;
  if (!compositor.failure().empty()) {
    out.skipped.push_back("wayland: " + compositor.failure());
  } else {
    std::vector<std::string> env = compositor.env();
    env.push_back("OUTPUT_KEYBOARD_SERVER=wayland");
    layers.push_back({"wayland", {keytick}, env});
  }
  // GNOME's remote desktop, which keytick finds by itself under a compositor without the
  // virtual keyboard.
  Mutter gnome;
  if (!gnome.failure().empty())
    out.skipped.push_back("gnome: " + gnome.failure());
  else
    layers.push_back({"gnome", Mutter::asUser({keytick}), gnome.env()});

  for (const Interval& interval : kIntervals) {
    // All at once, so that whatever else the machine does falls on all alike.
    std::string every = std::string("MAIN_INTERVAL_DURATION=") + interval.text;
    Child text({keytick}, {every});
    std::vector<std::unique_ptr<Child>> keys;
    for (const Layer& layer : layers) {
      std::vector<std::string> env = {every, "OUTPUT_KEYBOARD=true"};
      env.insert(env.end(), layer.env.begin(), layer.env.end());
      keys.push_back(std::make_unique<Child>(layer.argv, env));
    }
    Watch textWatch(text, countSyscalls);
    std::vector<std::unique_ptr<Watch>> keysWatch;
    for (auto& child : keys) keysWatch.push_back(std::make_unique<Watch>(*child, countSyscalls));
    // Past start-up and the key-event device's hold-off before its first press.
    std::this_thread::sleep_for(kHoldOff + std::chrono::milliseconds(300));
    textWatch.start();
    for (auto& watch : keysWatch) watch->start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    textWatch.stop();
    for (auto& watch : keysWatch) watch->stop();
    text.interrupt();
    for (auto& child : keys) child->interrupt();
    text.finish();
    for (auto& child : keys) child->finish();
    if (!text.exitedCleanly())
      throw std::runtime_error(std::string("keytick did not stop cleanly at ") + interval.text);
    // A layer whose keytick failed is left out from here on, with what keytick said.
    std::vector<Layer> working;
    for (size_t i = 0; i < layers.size(); ++i) {
      if (!keys[i]->exitedCleanly()) {
        out.skipped.push_back(layers[i].name +
                              ": keytick with key events did not run: " + keys[i]->log());
        continue;
      }
      out.rows.push_back({layers[i].name, interval.text, figures(*keysWatch[i], interval.ns),
                          figures(textWatch, interval.ns)});
      working.push_back(layers[i]);
    }
    layers = working;
  }
  return out;
}

void printKeyEvents(const KeyEvents& k) {
  std::printf("key events: keytick posting key events beside keytick writing lines\n");
  std::printf("%-8s %-7s %-6s %8s %9s %8s\n", "interval", "layer", "device", "ticks", "cpu/tick",
              "sys/tick");
  for (size_t i = 0; i < k.rows.size(); ++i) {
    const KeyEventRow& row = k.rows[i];
    auto print = [&](const char* device, const PerTick& p) {
      std::printf("%-8s %-7s %-6s %8lld %9s %8s\n", row.interval.c_str(), row.layer.c_str(), device,
                  static_cast<long long>(p.ticks), nanos(p.cpu).c_str(),
                  perTick(p.syscalls).c_str());
    };
    // The text device ran once per interval, beside every layer.
    if (i == 0 || k.rows[i - 1].interval != row.interval) {
      std::printf("%-8s %-7s %-6s %8lld %9s %8s\n", row.interval.c_str(), "-", "text",
                  static_cast<long long>(row.text.ticks), nanos(row.text.cpu).c_str(),
                  perTick(row.text.syscalls).c_str());
    }
    print("keys", row.keys);
    char more[32] = "-";
    if (row.keys.syscalls >= 0 && row.text.syscalls >= 0)
      std::snprintf(more, sizeof more, "%+.2f", row.keys.syscalls - row.text.syscalls);
    std::printf("%-8s %-7s %-6s %8s %9s %8s\n", row.interval.c_str(), row.layer.c_str(), "ratio",
                "", ratio(row.keys.cpu, row.text.cpu).c_str(), more);
  }
  for (const std::string& why : k.skipped) std::printf("skipped %s\n", why.c_str());
}

std::vector<Target> keyEventTargets(const KeyEvents& k) {
  std::vector<Target> out;
  char text[200];
  for (const KeyEventRow& row : k.rows) {
    bool counted = row.keys.syscalls >= 0 && row.text.syscalls >= 0;
    std::snprintf(text, sizeof text, "%s %s sys/tick %s <= text device's %s + 1", row.layer.c_str(),
                  row.interval.c_str(), perTick(row.keys.syscalls).c_str(),
                  perTick(row.text.syscalls).c_str());
    out.push_back(target(text, row.keys.syscalls <= row.text.syscalls + 1, counted));
    std::snprintf(text, sizeof text, "%s %s cpu/tick %s <= 1.5 x text device's %s",
                  row.layer.c_str(), row.interval.c_str(), nanos(row.keys.cpu).c_str(),
                  nanos(row.text.cpu).c_str());
    out.push_back(target(text, row.keys.cpu <= 1.5 * row.text.cpu));
  }
  return out;
}

}  // namespace keytick::bench
