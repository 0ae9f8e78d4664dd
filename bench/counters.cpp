/*
 * Counts the system calls of a running process with perf stat, and its heap allocations through a
 * small mapped file shared with the preloaded counter. Watch brackets a stretch of the run with
 * both, plus the processor time. perf is switched on and off over a pair of fifos and its total is
 * read after it exits, so the order is start(), end(), collect(). A count of -1 means not counted.
 */
#include "counters.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "alloc_page.hpp"
#include "child.hpp"

extern char** environ;

namespace keytick::bench {
namespace {

constexpr const char* kEvent = "raw_syscalls:sys_enter";

pid_t spawnPerf(std::vector<std::string> args) {
  args.insert(args.begin(), {"perf", "stat", "-x,", "-e", kEvent});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, "perf", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Returned, not thrown: available() takes a perf that cannot be started as an answer, while the
  // constructor turns it into an error.
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

// The count perf stat -x, wrote to path, or -1 when it counted nothing.
int64_t readCount(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return -1;
  char line[512];
  int64_t count = -1;
  // A line such as "1234,,raw_syscalls:sys_enter,..." gives 1234; should several lines name the
  // event, the last number stands.
  while (std::fgets(line, sizeof line, file)) {
    if (!std::strstr(line, kEvent)) continue;
    char* end = nullptr;
    long long n = std::strtoll(line, &end, 10);
    if (end != line && *end == ',') count = n;  // "<not counted>" is no number
  }
  std::fclose(file);
  return count;
}

std::string makeTempDir() {
  char dir[] = "/tmp/keytick-bench-XXXXXX";
  if (!mkdtemp(dir)) die("mkdtemp");
  return dir;
}

}  // namespace

bool SyscallCounter::available(std::string* why) {
  std::string dir = makeTempDir(), out = dir + "/count";
  pid_t pid = spawnPerf({"-o", out, "--", "true"});
  int status = -1;
  // perf writes its total as it ends, so the file is read only after the wait.
  if (pid > 0) waitpid(pid, &status, 0);
  int64_t count = pid > 0 ? readCount(out) : -1;
  unlink(out.c_str());
  rmdir(dir.c_str());
  if (count > 0) return true;
  *why = pid < 0 ? "perf is not installed (package linux-perf)"
                 : std::string("perf stat -e ") + kEvent +
                       " counts nothing here (it needs root or kernel.perf_event_paranoid=-1)";
  return false;
}

SyscallCounter::SyscallCounter(pid_t pid) : dir_(makeTempDir()) {
  std::string control = dir_ + "/control", ack = dir_ + "/ack";
  if (mkfifo(control.c_str(), 0600) != 0 || mkfifo(ack.c_str(), 0600) != 0) die("mkfifo");
  // Opened for reading and writing, so that neither side blocks in open waiting for the other.
  control_ = open(control.c_str(), O_RDWR | O_CLOEXEC);
  ack_ = open(ack.c_str(), O_RDWR | O_CLOEXEC);
  if (control_ < 0 || ack_ < 0) die("open " + dir_);
  // --delay=-1: counting starts switched off.
  perf_ = spawnPerf({"--delay=-1", "--control=fifo:" + control + "," + ack, "-p",
                     std::to_string(pid), "-o", dir_ + "/count"});
  if (perf_ < 0) die("spawn perf");
}

SyscallCounter::~SyscallCounter() {
  if (perf_ > 0) {
    // SIGINT lets perf finish its output; waiting for it keeps the files from being removed while
    // it still uses them.
    kill(perf_, SIGINT);
    waitpid(perf_, nullptr, 0);
  }
  if (control_ >= 0) close(control_);
  if (ack_ >= 0) close(ack_);
  for (const char* name : {"/control", "/ack", "/count"}) unlink((dir_ + name).c_str());
  rmdir(dir_.c_str());
}

void SyscallCounter::command(const char* text) {
  if (write(control_, text, std::strlen(text)) < 0) die("write to perf");
  char reply[16];
  pollfd p{ack_, POLLIN, 0};
  int ready;
  // Waiting for the reply means the switch has taken effect on return. As ack_ is open for writing
  // here too, a perf that died gives no end of file; the 10 s limit ends the wait.
  while ((ready = poll(&p, 1, 10'000)) < 0 && errno == EINTR) {
  }
  if (ready != 1 || read(ack_, reply, sizeof reply) <= 0)
    throw std::runtime_error(std::string("perf did not acknowledge ") + text);
}

void SyscallCounter::start() { command("enable\n"); }

void SyscallCounter::disable() { command("disable\n"); }

int64_t SyscallCounter::count() {
  kill(perf_, SIGINT);
  waitpid(perf_, nullptr, 0);
  // Keeps the destructor from signalling a process already reaped. Call count() once only: kill()
  // with -1 addresses every process we may signal.
  perf_ = -1;
  return readCount(dir_ + "/count");
}

AllocCounter::AllocCounter() {
  char path[] = "/tmp/keytick-bench-allocs-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) die("mkstemp");
  path_ = path;
  void* at = MAP_FAILED;
  // The new file is empty, and touching a mapped page past the end of its file raises SIGBUS.
  if (ftruncate(fd, sizeof(AllocPage)) == 0)
    at = mmap(nullptr, sizeof(AllocPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (at == MAP_FAILED) die("map " + path_);
  page_ = new (at) AllocPage;
}

AllocCounter::~AllocCounter() {
  munmap(page_, sizeof(AllocPage));
  unlink(path_.c_str());
}

void AllocCounter::allowUser(uid_t uid) const {
  // mkstemp leaves the file readable and writable by its owner alone, so a program run as another
  // user could not open it. A group of -1 stays unchanged.
  if (chown(path_.c_str(), uid, static_cast<gid_t>(-1)) != 0) die("chown " + path_);
}

std::vector<std::string> AllocCounter::env(std::vector<std::string> env) const {
  env.push_back("LD_PRELOAD=" ALLOC_COUNTER_LIBRARY);
  env.push_back("KEYTICK_BENCH_ALLOCS=" + path_);
  return env;
}

int64_t AllocCounter::count() const {
  // Pairs with the release store in mapPage(), and tells a counter that never loaded from one that
  // has seen no allocation.
  if (page_->loaded.load(std::memory_order_acquire) == 0) return -1;
  return static_cast<int64_t>(page_->allocations.load(std::memory_order_relaxed));
}

Watch::Watch(const Child& child, bool countSyscalls, const AllocCounter* allocs)
    : child_(child), allocCounter_(allocs) {
  if (countSyscalls) counter_.emplace(child.pid());
}

void Watch::start() {
  // Switched on before the stretch is stamped and off after it, so the wait for perf's reply stays
  // outside from and to.
  if (counter_) counter_->start();
  from = nowNs();
  cpuNs = child_.cpuNs();
  if (allocCounter_) allocs = allocCounter_->count();
}

void Watch::end() {
  to = nowNs();
  // Until here cpuNs and allocs hold the readings of start(). Allocation counts of 100 and then
  // 130 leave 30; a -1 at either end leaves -1.
  cpuNs = child_.cpuNs() - cpuNs;
  if (allocCounter_) {
    int64_t before = allocs;
    int64_t after = allocCounter_->count();
    allocs = before >= 0 && after >= 0 ? after - before : -1;
  }
  if (counter_) counter_->disable();
}

void Watch::collect() {
  // Kept apart from end() because it waits for perf to exit: with two programs watched, both
  // stretches can be closed before either wait.
  if (counter_) syscalls = counter_->count();
}

}  // namespace keytick::bench
