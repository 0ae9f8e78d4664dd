// The reference tick loop the benchmark measures keytick against: the least a program can do to
// write one line per tick. Ticks fall due at start + k * interval on the monotonic clock and, as
// in keytick, at most one waits: after a stall the latest tick due is taken and the others are
// dropped. It sleeps to each deadline with clock_nanosleep and writes one short line to standard
// error per tick, until SIGINT.
//
// Usage: keytick_reference INTERVAL_NS [SLACK_NS]
// SLACK_NS, when given, is set as the thread's timer slack first.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

volatile sig_atomic_t stopping = 0;

void onInterrupt(int) { stopping = 1; }

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const int64_t interval = std::strtoll(argv[1], nullptr, 10);
  if (interval <= 0) return 64;
  if (argc > 2 && prctl(PR_SET_TIMERSLACK, std::strtoul(argv[2], nullptr, 10), 0, 0, 0) != 0)
    return 71;

  // No SA_RESTART: the interrupt ends a sleep at once.
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  const int64_t start = nowNs();
  int64_t consumed = 0;
  while (!stopping) {
    const int64_t due = (nowNs() - start) / interval;
    if (due <= consumed) {
      const int64_t next = start + (consumed + 1) * interval;
      timespec deadline = {static_cast<time_t>(next / 1'000'000'000),
                           static_cast<long>(next % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
      continue;
    }
    consumed = due;
    static const char kLine[] = "a\n";
    if (write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0 && errno != EINTR) return 1;
  }
  return 0;
}
