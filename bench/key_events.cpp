#include "key_events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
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
    std::string number;
    while (number.find('\n') == std::string::npos) {
      pollfd p{ready[0], POLLIN, 0};
      int n = poll(&p, 1, 20'000);
      if (n < 0 && errno == EINTR) continue;
      char chunk[16];
      ssize_t got = n == 1 ? read(ready[0], chunk, sizeof chunk) : 0;
      if (got <= 0) break;
      number.append(chunk, static_cast<size_t>(got));
    }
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

PerTick figures(const Watch& w, int64_t interval) {
  PerTick p;
  p.ticks = (w.to - w.from) / interval;
  if (p.ticks == 0) return p;
  p.cpu = static_cast<double>(w.cpuNs) / static_cast<double>(p.ticks);
  if (w.syscalls >= 0) p.syscalls = static_cast<double>(w.syscalls) / static_cast<double>(p.ticks);
  return p;
}

}  // namespace

KeyEvents measureKeyEvents(const std::string& keytick, bool countSyscalls, double seconds) {
  KeyEvents out;
  Xvfb server;
  if (server.display().empty()) {
    out.skipped.push_back("x11: Xvfb did not start (scripts/setup.sh bench installs xvfb)");
    return out;
  }
  for (const Interval& interval : kIntervals) {
    std::string every = std::string("MAIN_INTERVAL_DURATION=") + interval.text;
    Child keys({keytick}, {every, "OUTPUT_KEYBOARD=true", "DISPLAY=" + server.display()});
    Child text({keytick}, {every});
    Watch keysWatch(keys, countSyscalls), textWatch(text, countSyscalls);
    // Past start-up and the key-event device's hold-off before its first press.
    std::this_thread::sleep_for(kHoldOff + std::chrono::milliseconds(300));
    keysWatch.start();
    textWatch.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    keysWatch.stop();
    textWatch.stop();
    keys.interrupt();
    text.interrupt();
    keys.finish();
    text.finish();
    if (!keys.exitedCleanly()) {
      out.skipped.push_back("x11: keytick with key events did not run: " + keys.log());
      return out;
    }
    if (!text.exitedCleanly())
      throw std::runtime_error(std::string("keytick did not stop cleanly at ") + interval.text);
    out.rows.push_back(
        {"x11", interval.text, figures(keysWatch, interval.ns), figures(textWatch, interval.ns)});
  }
  return out;
}

void printKeyEvents(const KeyEvents& k) {
  std::printf("key events: keytick posting key events beside keytick writing lines\n");
  std::printf("%-8s %-6s %-9s %8s %9s %8s\n", "interval", "layer", "device", "ticks", "cpu/tick",
              "sys/tick");
  for (const KeyEventRow& row : k.rows) {
    auto print = [&](const char* device, const PerTick& p) {
      std::printf("%-8s %-6s %-9s %8lld %9s %8s\n", row.interval.c_str(), row.layer.c_str(), device,
                  static_cast<long long>(p.ticks), nanos(p.cpu).c_str(),
                  perTick(p.syscalls).c_str());
    };
    print("keys", row.keys);
    print("text", row.text);
    char more[32] = "-";
    if (row.keys.syscalls >= 0 && row.text.syscalls >= 0)
      std::snprintf(more, sizeof more, "%+.2f", row.keys.syscalls - row.text.syscalls);
    std::printf("%-8s %-6s %-9s %8s %9s %8s\n", row.interval.c_str(), row.layer.c_str(), "ratio",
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
