#include "compositor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "device/output/key/key.hpp"

namespace keytick::test {

void chownToCompositorUser(const std::string& path) {
  if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) != 0) {
    throw std::runtime_error("chown " + path + " failed");
  }
}

void becomeCompositorUser() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(126);
  }
}

std::string runtimeFolder() {
  std::string folder = tempFolder("wayland");
  chownToCompositorUser(folder);
  return folder;
}

void removeRuntimeFolder(const std::string& folder) {
  std::error_code ignored;
  for (int i = 0; i < 3 && std::filesystem::exists(folder); ++i) {
    std::filesystem::remove_all(folder, ignored);
  }
}

std::string readableFile(const std::string& name, const std::string& text, mode_t mode) {
  std::string path = writeTempFile(name, text);
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
  ::chmod(path.c_str(), mode);
  return path;
}

pid_t spawnAsCompositorUser(std::vector<std::string> args, std::vector<std::string> env, int out,
                            const std::string& errPath, int in) {
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDONLY);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(in >= 0 ? in : null, STDIN_FILENO);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    becomeCompositorUser();
    // After the change of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void endSpawned(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(-pid, signal);
  ::waitpid(pid, nullptr, 0);
}

void requireTools(std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    if (!findOnPath(tool).empty()) continue;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
      FAIL() << tool << " is not on PATH; scripts/setup.sh test installs it";
    }
    GTEST_SKIP() << tool << " is not on PATH; scripts/setup.sh test installs it";
  }
}

std::string describe(const std::vector<KeyEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    text += (e.down ? "down " : "up ") + e.sym + " @" + std::to_string(e.time) + "ms, ";
  }
  return text.empty() ? "no events" : text;
}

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

namespace {

// The events grouped by tick: a new tick where they stand more than 100 ms apart, or where a
// release follows a press (a tick lifts before it presses).
std::vector<std::vector<KeyEvent>> ticksOf(const std::vector<KeyEvent>& events) {
  std::vector<std::vector<KeyEvent>> ticks;
  for (size_t i = 0; i < events.size(); ++i) {
    bool newTick = i == 0 || events[i].time - events[i - 1].time > 100 ||
                   (!events[i].down && events[i - 1].down);
    if (newTick) ticks.emplace_back();
    ticks.back().push_back(events[i]);
  }
  return ticks;
}

}  // namespace

void expectEachTickLiftsTheLastSet(const std::vector<KeyEvent>& events, Clock::time_point start) {
  ASSERT_FALSE(events.empty());
  const std::set<std::string> letters = {"a", "b", "c", "d", "e", "f", "g"};
  for (const auto& e : events) {
    EXPECT_GE(e.arrival - start, 2s) << "an event within the hold-off: " << describe(events);
    EXPECT_TRUE(letters.count(e.sym)) << "not a key of a-g: " << e.sym;
  }
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);

  auto batches = ticksOf(events);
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
}

void expectShutdownOn(Program& keytick, int signal) {
  keytick.signal(signal);
  EXPECT_EQ(keytick.wait(), 0);
  std::string err = keytick.rest();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutdown\n)")))
      << err;
}

void expectCtrlZLiftsTheKeysUntilContinued(
    Program& keytick, WevReport& report,
    const std::function<std::vector<KeyEvent>()>& keysAfter) {
  keytick.type("k");  // pressed once the hold-off is over
  ASSERT_TRUE(report.waitForDowns(1, 20s));
  keytick.type("\x1a");
  ASSERT_TRUE(keytick.waitStopped());
  EXPECT_TRUE(report.waitForNothingDown(5s))
      << "a key stays down while keytick is stopped: " << describe(report.events());
  keytick.signal(SIGCONT);
  keytick.type("j");
  EXPECT_TRUE(report.waitForDowns(2, 10s));
  keytick.type("\x03");
  EXPECT_EQ(keytick.wait(), 0);
  auto events = keysAfter();
  EXPECT_EQ(keysLeftDown(events), "") << describe(events);
  EXPECT_EQ(keytick.mode().c_lflag, keytick.initialMode().c_lflag);
}

void expectEveryKeyOnItsUsKey(const std::vector<KeyEvent>& events) {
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

std::optional<std::string> LineReader::waitFor(std::string_view marker, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto line = readLine(deadline);
    if (!line || line->find(marker) != std::string::npos) return line;
  }
}

bool WevReport::waitForDowns(size_t n, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (downs_ < n) {
    if (!readLine(deadline)) return false;
  }
  return true;
}

bool WevReport::waitForKeys(size_t n, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (events_.size() < n) {
    if (!readLine(deadline)) return false;
  }
  return true;
}

bool WevReport::waitForNothingDown(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (downs_ == 0 || !keysLeftDown(events_).empty()) {
    if (!readLine(deadline)) return false;
  }
  return true;
}

std::vector<KeyEvent> WevReport::keysUntilSeatLoses(std::string_view capability,
                                                    Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto lost = [&] {
    bool had = false;
    for (const auto& line : capabilities_) {
      bool has = line.find(capability) != std::string::npos;
      if (had && !has) return true;
      had = had || has;
    }
    return false;
  };
  while (!lost() && readLine(deadline)) {
  }
  return events_;
}

std::vector<KeyEvent> WevReport::keysUntilReleaseOf(const std::string& sym,
                                                    Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  size_t from = events_.size();
  while (events_.size() == from || events_.back().down || events_.back().sym != sym) {
    if (!readLine(deadline)) break;
  }
  std::vector<KeyEvent> out;
  for (const auto& e : events_) {
    if (e.sym != sym) out.push_back(e);
  }
  return out;
}

void WevReport::clear() {
  events_.clear();
  capabilities_.clear();
  downs_ = 0;
}

std::optional<std::string> LineReader::readLine(Clock::time_point deadline) {
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> WevReport::readLine(Clock::time_point deadline) {
  static const std::regex key(R"(\] key: serial: (\d+); time: (-?\d+); key: (\d+); state: (\d))");
  static const std::regex sym(R"(^\s+sym: (\S+))");
  auto line = LineReader::readLine(deadline);
  if (!line) return line;
  std::smatch m;
  if (std::regex_search(*line, m, key)) {
    duplicate_ = !serials_.insert(static_cast<unsigned>(std::stoul(m[1]))).second;
    if (!duplicate_) {
      // wev prints the time as a signed number.
      events_.push_back({m[4] == "1", static_cast<unsigned>(std::stoul(m[3])), "",
                         static_cast<unsigned>(std::stol(m[2])), Clock::now()});
      if (events_.back().down) ++downs_;
    }
  } else if (std::regex_search(*line, m, sym) && !events_.empty() && !duplicate_) {
    events_.back().sym = m[1];
  } else if (line->find("wl_seat] capabilities:") != std::string::npos) {
    capabilities_.push_back(*line);
  }
  return line;
}

SeatOnlyCompositor::SeatOnlyCompositor(const wl_interface* other)
    : runtime_(runtimeFolder()), display_(wl_display_create()) {
  // wl_display_add_socket places the socket in XDG_RUNTIME_DIR.
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  if (wl_display_add_socket(display_, "wayland-seat-only") != 0) {
    throw std::runtime_error("cannot add a socket in " + runtime_);
  }
  std::string socket = runtime_ + "/wayland-seat-only";
  if (::chmod(socket.c_str(), 0777) != 0) throw std::runtime_error("chmod " + socket);
  wl_global_create(display_, &wl_seat_interface, 1, nullptr,
                   [](wl_client* client, void*, uint32_t version, uint32_t id) {
                     wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
                   });
  if (other != nullptr) {
    wl_global_create(display_, other, other->version, nullptr,
                     [](wl_client*, void*, uint32_t, uint32_t) {});
  }
  thread_ = std::thread([this] { wl_display_run(display_); });
}

SeatOnlyCompositor::~SeatOnlyCompositor() {
  // wl_display_terminate is safe from another thread: it writes to the loop's wake-up.
  wl_display_terminate(display_);
  thread_.join();
  wl_display_destroy(display_);
  removeRuntimeFolder(runtime_);
}

}  // namespace keytick::test
