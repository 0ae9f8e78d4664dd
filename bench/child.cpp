/*
 * Starts a program, stamps the lines of its standard error on a reader thread, and reads memory,
 * processor time and sleeping deadlines from /proc while it runs. The reader thread fills the
 * arrival times and the log without a lock, so both may be read only once finish() has joined it.
 * The /proc readings need a live process and come before finish().
 */
#include "child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace keytick::bench {

void die(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

pid_t spawnWithStderrPipe(std::vector<std::string> argv, std::vector<std::string> env,
                          int* stderrFd) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children: one that held the writing end would hide
  // the end of file from the reader. The adddup2 copy does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copy of the writing end has to go, or read() never meets end of file and finish() hangs in
  // its join.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    errno = err;
    die("spawn " + argv[0]);
  }
  *stderrFd = fds[0];
  return pid;
}

long peakResidentKib(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) die("open " + path);
  long kib = 0;
  char line[256];
  // A line such as "VmHWM:   1234 kB" gives 1234; without such a line the result is 0.
  while (std::fgets(line, sizeof line, file))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(file);
  return kib;
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  pid_ = spawnWithStderrPipe(std::move(argv), std::move(env), &fd_);
  reader_ = std::thread([this] { read(); });
}

Child::~Child() {
  // Joinable means finish() has not run. The kill comes first: it closes the program's end of the
  // pipe, which lets the join return.
  if (reader_.joinable()) {
    kill(pid_, SIGKILL);
    reader_.join();
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

void Child::samplePeak() { peakKib_ = peakResidentKib(pid_); }

int64_t Child::cpuNs() const {
  std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) die("open " + tasks);
  int64_t total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = tasks + "/" + entry->d_name + "/schedstat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) continue;  // a thread that just ended
    long long ns = 0;
    if (std::fscanf(file, "%lld", &ns) == 1) total += ns;
    std::fclose(file);
  }
  closedir(dir);
  return total;
}

std::optional<int64_t> Child::sleepingDeadline() const {
  std::string before = blockedCall(), after;
  unsigned long nr = 0, arg[6] = {};
  // Seven fields mean a system call number and its six arguments. "running", or -1 with two
  // addresses for a block outside a call, matches fewer and gives no deadline.
  if (std::sscanf(before.c_str(), "%lu %lx %lx %lx %lx %lx %lx", &nr, &arg[0], &arg[1], &arg[2],
                  &arg[3], &arg[4], &arg[5]) != 7)
    return std::nullopt;
  // 0 stands for no deadline, which also covers a futex wait with a null timeout. The 0x7f mask
  // drops the flag bits: 137 & 0x7f is 9.
  unsigned long at = 0;
  if (nr == SYS_clock_nanosleep && arg[0] == CLOCK_MONOTONIC && arg[1] == TIMER_ABSTIME)
    at = arg[2];
  else if (nr == SYS_futex && (arg[1] & 0x7f) == 9 /* FUTEX_WAIT_BITSET */ &&
           (arg[1] & 256 /* FUTEX_CLOCK_REALTIME */) == 0)
    at = arg[3];
  if (at == 0) return std::nullopt;
  timespec ts{};
  std::string mem = "/proc/" + std::to_string(pid_) + "/mem";
  int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = pread(fd, &ts, sizeof ts, static_cast<off_t>(at));
  close(fd);
  // Still in the same call: the value read is the one it sleeps to.
  if (n != sizeof ts || blockedCall() != before) return std::nullopt;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void Child::interrupt() const { kill(pid_, SIGINT); }

void stopBoth(Child& a, Child& b, const std::string& where) {
  a.interrupt();
  b.interrupt();
  a.finish();
  b.finish();
  if (!a.exitedCleanly() || !b.exitedCleanly())
    throw std::runtime_error("a program did not stop cleanly " + where);
}

void Child::finish() {
  // The reader ends at end of file, so after the join arrivals and log are complete, and the
  // destructor has nothing left to kill.
  reader_.join();
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  status_ = status;
}

bool Child::exitedCleanly() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

int64_t Child::linesBetween(int64_t from, int64_t to) const {
  // The stamps ascend, as one thread appends them from a monotonic clock. With arrivals 10, 20 and
  // 30, from 10 to 30 counts 2.
  auto first = std::upper_bound(arrivals_.begin(), arrivals_.end(), from);
  auto last = std::upper_bound(arrivals_.begin(), arrivals_.end(), to);
  return last - first;
}

std::string Child::blockedCall() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return "";
  char line[512] = "";
  if (!std::fgets(line, sizeof line, file)) line[0] = 0;
  std::fclose(file);
  return line;
}

void Child::read() {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // One stamp serves the whole chunk, so lines that come in one read share it. A line cut at the
    // end of a chunk goes on in line_ and tickLine_ and takes the stamp of the read that brings
    // its newline.
    int64_t at = nowNs();
    for (ssize_t i = 0; i < n; ++i) {
      // A tick line holds key characters only; log lines and reports have spaces.
      if (buffer[i] == ' ') tickLine_ = false;
      line_ += buffer[i];
      if (buffer[i] != '\n') continue;
      if (tickLine_)
        arrivals_.push_back(at);
      else
        log_ += line_;
      line_.clear();
      tickLine_ = true;
    }
  }
}

}  // namespace keytick::bench
