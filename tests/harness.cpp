#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/fd.hpp"
#include "test/in_call.hpp"

namespace keytick::test {
namespace {

[[noreturn]] void die(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The shell of Terminal::Shared, in the child after login_tty, with the terminal as standard
// input and control its socket: for each byte read, 't' or 'k', it makes its own process group
// or keytick's the terminal's foreground, then answers with a byte. Ends with the socket. A byte
// on ready tells that the job is complete, and that the shell has the foreground when asked to.
[[noreturn]] void runShell(int control, int ready, bool foreground) {
  if (::dup2(control, 3) < 0 || ::dup2(ready, 4) < 0) ::_exit(127);
  ::close_range(5, ~0U, 0);  // the test's descriptors, standard error's pipe among them
  ::setpgid(0, 0);
  // keytick's parent is the test, outside the session: alone, keytick's group would be one
  // that nobody in the session could continue, whose stops the system discards. In a shell
  // its parent is the shell; here a second member of the job, a child of the shell, stands
  // in. It ignores the job's signals and ends with the shell.
  int shellLives[2];
  if (::pipe(shellLives) != 0) ::_exit(127);
  pid_t member = ::fork();
  if (member < 0) ::_exit(127);
  if (member == 0) {
    ::close(3);
    ::close(shellLives[1]);
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP}) ::signal(sig, SIG_IGN);
    if (::setpgid(0, ::getsid(0)) != 0 || ::write(4, "", 1) != 1) ::_exit(127);
    ::close(4);
    char byte;
    while (::read(shellLives[0], &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(shellLives[0]);
  // A process in the background may set the foreground group only with SIGTTOU blocked.
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
  if (foreground && ::tcsetpgrp(STDIN_FILENO, ::getpgrp()) != 0) ::_exit(127);
  if (::write(4, "", 1) != 1) ::_exit(127);
  ::close(4);
  char request;
  while (::read(3, &request, 1) == 1) {
    // keytick leads the session, so its group is the session's id.
    pid_t group = request == 't' ? ::getpgrp() : ::getsid(0);
    char answer = ::tcsetpgrp(STDIN_FILENO, group) == 0 ? 'y' : 'n';
    if (::write(3, &answer, 1) != 1) break;
  }
  ::_exit(0);
}

// Starts the shell of Terminal::Shared from the child that becomes keytick, and waits until it
// is ready.
void startShell(int control, bool foreground) {
  int ready[2];
  if (::pipe(ready) != 0) ::_exit(127);
  pid_t shell = ::fork();
  if (shell < 0) ::_exit(127);
  if (shell == 0) runShell(control, ready[1], foreground);
  ::close(ready[1]);
  // One byte from the member of the job, one from the shell.
  char bytes[2];
  for (char& byte : bytes)
    if (::read(ready[0], &byte, 1) != 1) ::_exit(127);
  ::close(ready[0]);
}

}  // namespace

Program::Program(const std::vector<std::string>& env, Terminal terminal, const termios* mode,
                 const std::vector<std::string>& args, const std::string& stdinPath,
                 const std::function<void()>& inChild, const std::string& binary) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe");
  std::vector<std::string> environment = env;
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* chosen = std::getenv("KEYTICK_TEST_BINARY");
  std::string program = !binary.empty()                        ? binary
                        : chosen != nullptr && *chosen != '\0' ? chosen
                                                               : runnableByAnyone(KEYTICK_BINARY);
  std::vector<std::string> arguments = args;
  std::vector<char*> argv{program.data()};
  for (auto& arg : arguments) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int slave = -1;
  int shellEnds[2] = {-1, -1};
  if ((terminal == Terminal::Shared || terminal == Terminal::Background) &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, shellEnds) != 0)
    die("socketpair");
  if (terminal != Terminal::None) {
    // The mode is read here, before the child exists, so it is the one the child starts with.
    if (::openpty(&master_, &slave, nullptr, mode, nullptr) != 0) die("openpty");
    if (::tcgetattr(slave, &initialMode_) != 0) die("tcgetattr");
    // login_tty's dup2 clears the flag on the child's copies.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (terminal != Terminal::None) {
      ::close(master_);
      if (::login_tty(slave) != 0) ::_exit(127);
      if (terminal != Terminal::Pseudo) startShell(shellEnds[1], terminal == Terminal::Background);
    } else {
      ::setsid();
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
    }
    if (!stdinPath.empty()) {
      int in = ::open(stdinPath.c_str(), O_RDONLY);
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(127);
    }
    ::dup2(pipeFds[1], STDERR_FILENO);
    // The test runner may block or ignore signals; keytick starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE}) ::signal(sig, SIG_DFL);
    if (inChild) inChild();
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  if (slave >= 0) ::close(slave);
  if (shellEnds[1] >= 0) ::close(shellEnds[1]);
  shell_ = shellEnds[0];
  ::close(pipeFds[1]);
  err_ = pipeFds[0];
}

Program::~Program() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (err_ >= 0) ::close(err_);
  if (master_ >= 0) ::close(master_);
  if (shell_ >= 0) ::close(shell_);
}

std::optional<Line> Program::line(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      Line l{buffer_.substr(0, nl), Clock::now()};
      buffer_.erase(0, nl + 1);
      return l;
    }
    if (eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{err_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string Program::rest(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::string all;
  while (auto l = line(deadline - Clock::now())) all += l->text + "\n";
  all += buffer_;
  buffer_.clear();
  return all;
}

Clock::duration Program::cpuSoFar() const {
  std::string stat = readProcFile("/proc/" + std::to_string(pid_) + "/stat");
  // The fields after the command name, which is in parentheses: state is field 3, utime 14.
  auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no process " + std::to_string(pid_));
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK))));
}

size_t Program::peakMemory() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmHWM for process " + std::to_string(pid_));
}

long Program::sleepsSoFar() const {
  std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  long sleeps = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) sleeps += std::stol(line.substr(24));
    }
  }
  return sleeps;
}

void expectNoBusyWaiting(const IdleCost& cost, double maxPerSecond) {
  double seconds = cost.seconds();
  EXPECT_LT(cost.share(), 0.2) << "share of one core";
  EXPECT_LE(static_cast<double>(cost.wakeUps()), maxPerSecond * seconds)
      << "wake-ups in " << seconds << " s";
}

void Program::closeErr() {
  ::close(err_);
  err_ = -1;
  eof_ = true;
}

void Program::signal(int sig) const { ::kill(pid_, sig); }

bool Program::waitStopped(Clock::duration timeout) {
  // waitid has no timeout of its own; killing the program ends it.
  auto stopped = std::async(std::launch::async, [pid = pid_] {
    siginfo_t info{};
    int r = platform::retryOnInterrupt([&] {
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
    });
    return r == 0 && info.si_code == CLD_STOPPED;
  });
  if (stopped.wait_for(timeout) == std::future_status::ready) return stopped.get();
  ::kill(pid_, SIGKILL);
  stopped.get();
  return false;
}

bool Program::waitUntilInSelect(Clock::duration timeout) const {
#ifdef SYS_select
  return waitUntilIn({SYS_pselect6, SYS_ppoll, SYS_select}, timeout);
#else
  return waitUntilIn({SYS_pselect6, SYS_ppoll}, timeout);
#endif
}

bool Program::waitUntilIn(std::initializer_list<long> calls, Clock::duration timeout) const {
  std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto call = callIn(path))
      for (long c : calls)
        if (*call == c) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

int Program::wait(Clock::duration timeout) {
  if (reaped_) return status_;
  // A process descriptor turns readable when the child ends, so the wait needs no polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) die("pidfd_open");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  pollfd p{pidfd, POLLIN, 0};
  int r = platform::retryOnInterrupt([&] { return ::poll(&p, 1, static_cast<int>(ms)); });
  ::close(pidfd);
  if (r == 0) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  if (r == 0) return status_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

termios Program::mode() const {
  termios now{};
  if (::tcgetattr(master_, &now) != 0) die("tcgetattr");
  return now;
}

void Program::hangUp() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

namespace {

void askShell(int shell, char request) {
  char answer = 0;
  if (::write(shell, &request, 1) != 1 || ::read(shell, &answer, 1) != 1)
    die("shell of the terminal");
  if (answer != 'y') throw std::runtime_error("the shell could not move the terminal's foreground");
}

}  // namespace

void Program::takeTerminal() const { askShell(shell_, 't'); }

void Program::giveTerminal() const { askShell(shell_, 'k'); }

void Program::type(const std::string& bytes) const {
  if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    die("write to terminal");
}

namespace {

// The fields of /proc/PID/stat after the command name, which is in parentheses.
std::istringstream statFields(pid_t pid) {
  std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return std::istringstream(close == std::string::npos ? "" : stat.substr(close + 2));
}

}  // namespace

std::string readProcFile(const std::string& path) {
  try {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The state, then the parent's id.
    std::istringstream fields = statFields(std::stoi(name));
    std::string state;
    pid_t parent = -1;
    if (fields >> state >> parent && parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

void takeInGuardians() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("prctl");
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) die("setrlimit");
}

const AbruptEnd kAbruptEnds[3] = {
    {"SIGSEGV", 'k', [](const Program& p) { p.signal(SIGSEGV); }},
    {"SIGABRT", 'j', [](const Program& p) { p.signal(SIGABRT); }},
    // keytick leads its group: it runs in a session of its own.
    {"kill -9 of the process group", 'l', [](const Program& p) { ::kill(-p.pid(), SIGKILL); }},
};

Guardian::Guardian(const Program& keytick) {
  auto children = childrenOf(keytick.pid());
  if (children.size() != 1) {
    throw std::runtime_error("keytick has " + std::to_string(children.size()) + " children");
  }
  pid_ = children[0];
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) die("pidfd_open");
}

Guardian::~Guardian() {
  if (status_ == kRunning) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  ::close(pidfd_);
}

int Guardian::wait(Clock::duration timeout) {
  if (status_ != kRunning) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (platform::retryOnInterrupt([&] { return ::poll(&p, 1, static_cast<int>(ms)); }) != 1) {
    return kRunning;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) die("waitpid (not taken in here)");
  return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Guardian::session() const {
  std::istringstream fields = statFields(pid_);
  std::string state, parent, group, session, tty;
  fields >> state >> parent >> group >> session >> tty;
  return session + " " + group + " " + tty;
}

std::string Guardian::command() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<std::string> Guardian::descriptors() const {
  std::vector<std::string> targets;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
    std::string target = std::filesystem::read_symlink(entry.path());
    targets.push_back(entry.path().filename().string() + " " + target.substr(0, target.find(':')));
  }
  std::sort(targets.begin(), targets.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  return targets;
}

namespace {

// The folders made so far and not yet removed. Those of a test go as it ends; those made outside
// a test, as the test program ends (not in a child of it, which shares the list).
class TempFolders {
 public:
  ~TempFolders() {
    if (::getpid() == owner_) removeAll();
  }
  void add(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
  }
  void removeAll() {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_) {
      // A process of the test that has just ended may still be closing a file in it.
      std::error_code ignored;
      for (int i = 0; i < 3 && std::filesystem::exists(folder, ignored); ++i)
        std::filesystem::remove_all(folder, ignored);
    }
    folders_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> folders_;
  pid_t owner_ = ::getpid();
};

TempFolders& tempFolders() {
  static TempFolders folders;
  return folders;
}

// At the end of each test, whether it passed or failed, and after its fixture is gone.
class RemoveTempFoldersAtTestEnd : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override { tempFolders().removeAll(); }
};

[[maybe_unused]] const bool kTempFoldersRemovedAtTestEnd = [] {
  tempFolders();  // made first, so that it outlives every static that may add to it
  testing::UnitTest::GetInstance()->listeners().Append(new RemoveTempFoldersAtTestEnd);
  return true;
}();

}  // namespace

std::string tempFolder(const std::string& name) {
  std::string pattern = "/tmp/keytick-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  tempFolders().add(pattern);
  return pattern;
}

std::string writeTempFile(const std::string& name, const std::string& text) {
  std::string path = tempFolder("test") + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

namespace {

// The folder of the copies, made on first need, or taken over from the test process that ran
// this one from its copy; removed when the test process ends.
struct Copies {
  std::mutex mutex;
  std::string folder;
  std::map<std::string, std::string> made;
  Copies() {
    if (const char* adopted = std::getenv("KEYTICK_TEST_COPIES")) folder = adopted;
  }
  ~Copies() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

Copies& copies() {
  static Copies c;
  return c;
}

}  // namespace

std::string runnableByAnyone(const std::string& path) {
  namespace fs = std::filesystem;
  Copies& c = copies();
  bool open = true;
  for (fs::path dir = fs::path(path).parent_path(); open && dir != dir.root_path();
       dir = dir.parent_path()) {
    struct stat st {};
    open = ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
  }
  if (open) return path;
  std::lock_guard lock(c.mutex);
  if (auto found = c.made.find(path); found != c.made.end()) return found->second;
  if (c.folder.empty()) {
    char name[] = "/tmp/keytick-test-run-XXXXXX";
    if (::mkdtemp(name) == nullptr || ::chmod(name, 0755) != 0) die("mkdtemp");
    c.folder = name;
  }
  fs::path from(path);
  for (const fs::path& file :
       {from, from.parent_path() / "keytick-x11.so", from.parent_path() / "keytick-wayland.so",
        from.parent_path() / "keytick-ei.so", from.parent_path() / "keytick-gnome.so"}) {
    fs::path to = fs::path(c.folder) / file.filename();
    // A link where the file system allows one: the same file, nothing copied.
    if (fs::exists(file) && !fs::exists(to) && ::link(file.c_str(), to.c_str()) != 0)
      fs::copy_file(file, to);
  }
  return c.made[path] = (fs::path(c.folder) / from.filename()).string();
}

namespace {

// Some tests post from a child of this program, whose file and modules the compositor's user
// must reach: below a private folder the whole test program runs from its copy.
[[maybe_unused]] const bool kRunFromReachableCopy = [] {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string copy = runnableByAnyone(self);
  if (copy == self) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1)
    args.emplace_back(all.c_str() + at);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv[0] = copy.data();
  argv.push_back(nullptr);
  ::setenv("KEYTICK_TEST_COPIES", copies().folder.c_str(), 1);
  ::execv(copy.c_str(), argv.data());
  die("exec");
}();

}  // namespace

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

SilentServer::SilentServer(const std::string& path) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) die("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0) die("bind");
  if (::listen(listener_, 8) != 0) die("listen");
}

SilentServer::~SilentServer() {
  for (int fd : clients_) ::close(fd);
  ::close(listener_);
}

bool SilentServer::accept(Clock::duration timeout) {
  pollfd p{listener_, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (::poll(&p, 1, ms) != 1) return false;
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  clients_.push_back(fd);
  return true;
}

std::vector<std::string> firstLines(std::vector<std::string> env, int n,
                                    const std::string& interval) {
  env.push_back("MAIN_INTERVAL_DURATION=" + interval);
  Program keytick(env);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto l = keytick.line();
    if (!l) {
      ADD_FAILURE() << "line " << i << " missing; then: " << keytick.rest();
      break;
    }
    out.push_back(l->text);
  }
  keytick.signal(SIGINT);
  keytick.rest();
  EXPECT_EQ(keytick.wait(), 0);
  return out;
}

}  // namespace keytick::test
