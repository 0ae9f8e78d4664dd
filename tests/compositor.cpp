#include "compositor.hpp"

#include <fcntl.h>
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
#include <stdexcept>

namespace keytick::test {

std::string runtimeFolder() {
  char pattern[] = "/tmp/keytick-wayland-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  if (::geteuid() == 0 && ::chown(pattern, kNobody, kNobody) != 0) {
    throw std::runtime_error("chown failed");
  }
  return pattern;
}

void removeRuntimeFolder(const std::string& folder) {
  std::error_code ignored;
  for (int i = 0; i < 3 && std::filesystem::exists(folder); ++i) {
    std::filesystem::remove_all(folder, ignored);
  }
}

std::string writeSharedFile(const std::string& folder, const std::string& name,
                            const std::string& text) {
  std::string path = folder + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  if (::chmod(path.c_str(), 0644) != 0) throw std::runtime_error("chmod " + path);
  return path;
}

std::string missingTool(std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    if (findOnPath(tool).empty()) return tool;
  }
  return "";
}

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

pid_t spawnAsCompositorUser(std::vector<std::string> args, std::vector<std::string> env, int in,
                            int out, const std::string& log) {
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in >= 0 ? in : null, STDIN_FILENO);
    ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void endProcess(pid_t* pid, int signal) {
  if (*pid <= 0) return;
  ::kill(*pid, signal);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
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

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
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

bool WevReport::waitUntil(const std::function<bool(const std::vector<KeyEvent>&)>& done,
                          Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done(events_)) {
    if (!readLine(deadline)) return false;
  }
  return true;
}

std::vector<KeyEvent> WevReport::keysUntilKeyboardGone(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  // The seat had no keyboard before keytick's either: only a loss after a gain counts.
  while (!keyboardGone_ && readLine(deadline)) {
  }
  return events_;
}

std::vector<KeyEvent> WevReport::keysUntilReleaseOf(const std::string& sym,
                                                    Clock::duration timeout) {
  auto released = [&](const std::vector<KeyEvent>& events) {
    return !events.empty() && !events.back().down && events.back().sym == sym;
  };
  waitUntil(released, timeout);
  std::vector<KeyEvent> out;
  for (const auto& e : events_) {
    if (e.sym != sym) out.push_back(e);
  }
  return out;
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
  static const std::regex key(R"(\] key: serial: \d+; time: (\d+); key: (\d+); state: (\d))");
  static const std::regex sym(R"(^\s+sym: (\S+))");
  auto line = LineReader::readLine(deadline);
  if (!line) return line;
  std::smatch m;
  if (std::regex_search(*line, m, key)) {
    events_.push_back({m[3] == "1", static_cast<unsigned>(std::stoul(m[2])), "",
                       static_cast<unsigned>(std::stoul(m[1])), Clock::now()});
    if (events_.back().down) ++downs_;
  } else if (std::regex_search(*line, m, sym) && !events_.empty()) {
    events_.back().sym = m[1];
  } else if (line->find("wl_seat] capabilities:") != std::string::npos) {
    bool keyboard = line->find("keyboard") != std::string::npos;
    keyboardGone_ = hadKeyboard_ && !keyboard;
    hadKeyboard_ = hadKeyboard_ || keyboard;
  }
  return line;
}

SeatOnlyCompositor::SeatOnlyCompositor()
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
