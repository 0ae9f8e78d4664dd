#include "platform/key_events/guardian.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#if KEYTICK_HAVE_PR_SET_NAME
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <thread>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"

namespace keytick::platform {
namespace {

using namespace std::chrono_literals;

// How long the guardian keeps trying to release the keys of a server that does not answer,
// and how long it waits between attempts that failed at once.
constexpr auto kPatience = 60s;
constexpr auto kPause = 200ms;

// The guardian's end of its pipe, in the guardian.
constexpr int kPipeFd = 3;

// The guardian's exit status, for whoever reaps it: nothing was left to release, the keys
// were released, or they could not be.
constexpr int kNothingHeld = 0, kReleased = 1, kNotReleased = 2;

// The guardian of this process: set before any thread starts, then used on the main thread
// only (the layer adopts it or it is dismissed while the keyboard device is made).
struct Guardian {
  HeldRecord* record = nullptr;
  pid_t pid = -1;
  int writeEnd = -1;  // keytick's end of the pipe, its only writer
  bool adopted = false;
} guardian;

// Every descriptor from first on closed.
void closeFrom(int first) {
#if KEYTICK_HAVE_CLOSE_RANGE
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
  long last = ::sysconf(_SC_OPEN_MAX);
  if (last < 0 || last > 65536) last = 65536;
  for (int fd = first; fd < last; ++fd) ::close(fd);
}

// The process takes the guardian's name, which ps shows and pkill matches against. macOS has no
// PR_SET_NAME: there the guardian keeps keytick's name, which pkill keytick matches too.
void nameGuardian() {
#if KEYTICK_HAVE_PR_SET_NAME
  ::prctl(PR_SET_NAME, kGuardianName, 0, 0, 0);
#endif
}

// The guardian's process: out of keytick's session and signals, with nothing open but its
// pipe and the null device, it waits for the pipe's end, then releases what the record holds.
[[noreturn]] void guard(HeldRecord* record, int readEnd) {
  nameGuardian();
  ::setsid();
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    ::signal(signal, SIG_IGN);
  }
  // The pipe first moves above the standard streams, which may be where it was made.
  int pipeFd = ::fcntl(readEnd, F_DUPFD, kPipeFd);
  int null = ::open("/dev/null", O_RDWR);
  if (pipeFd < 0 || null < 0) ::_exit(kNotReleased);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, stream);
  if (pipeFd != kPipeFd && ::dup2(pipeFd, kPipeFd) != kPipeFd) ::_exit(kNotReleased);
  closeFrom(kPipeFd + 1);

  // Nobody writes to the pipe: it ends when keytick does, however that happens, or when
  // keytick dismisses the guardian.
  for (;;) {
    char byte;
    ssize_t n = ::read(kPipeFd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  if (record->recorded().empty()) ::_exit(kNothingHeld);

  // A server that stopped reading can hold an attempt up in any wait; the minute's alarm ends
  // the guardian wherever it is (its default action, whatever keytick was started with).
  guardian = {record, -1, -1, true};
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(static_cast<unsigned>(std::chrono::seconds(kPatience).count()));
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool released = releaseRecorded(
      *record, [](const HeldRecord& held) { return reopenKeyEvents(held, Scope()); },
      [deadline] {
        if (std::chrono::steady_clock::now() + kPause >= deadline) return false;
        std::this_thread::sleep_for(kPause);
        return true;
      });
  ::_exit(released ? kReleased : kNotReleased);
}

}  // namespace

std::vector<int64_t> HeldRecord::recorded() const {
  std::vector<int64_t> codes;
  for (int64_t code = 0; code < kCodes; ++code) {
    if (state_[code].load(std::memory_order_relaxed) != kClear) codes.push_back(code);
  }
  return codes;
}

void startGuardian() {
  void* page = ::mmap(nullptr, sizeof(HeldRecord), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) fatal("mmap: " + errnoText(errno));
  auto* record = new (page) HeldRecord;
  Pipe pipe = makePipe();
  pid_t pid = ::fork();
  if (pid < 0) fatal("fork: " + errnoText(errno));
  if (pid == 0) guard(record, pipe.readEnd.get());
  guardian = {record, pid, pipe.writeEnd.release(), false};
}

HeldRecord* adoptGuardian(GuardedLayer layer) {
  if (guardian.record == nullptr) return nullptr;
  guardian.adopted = true;
  guardian.record->setLayer(layer);
  return guardian.record;
}

void dismissGuardian() {
  if (guardian.record == nullptr || guardian.adopted) return;
  ::close(guardian.writeEnd);
  retryOnInterrupt([] { return ::waitpid(guardian.pid, nullptr, 0); });
  guardian = {};
}

bool releaseRecorded(HeldRecord& record,
                     const std::function<std::unique_ptr<KeyEvents>(const HeldRecord&)>& open,
                     const std::function<bool()>& again) {
  // Mir takes a key-up only from the keyboard that pressed the key: the keys held when keytick
  // ended are tapped, at every attempt, though the guardian's own events change the record.
  std::vector<bool> tap(HeldRecord::kCodes);
  if (record.layer() == GuardedLayer::Mir) {
    for (int64_t code : record.recorded()) tap[code] = record.held(code);
  }
  while (!record.recorded().empty()) {
    if (record.layer() == GuardedLayer::None) return false;
    try {
      auto kb = open(record);
      if (!kb) return false;
      for (int64_t code : record.recorded()) {
        if (tap[code]) kb->post(code, true);
        kb->post(code, false);
      }
      kb->flush();
      // Closing the layer waits for the server's confirmation, which clears the record.
    } catch (const Fatal&) {
      // No server yet, or it went away meanwhile: tried again.
    }
    if (record.recorded().empty()) break;
    if (!again()) return false;
  }
  return true;
}

}  // namespace keytick::platform
