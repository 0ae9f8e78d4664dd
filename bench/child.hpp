#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keytick::bench {

// A failed system call of the benchmark itself, with errno's text.
[[noreturn]] void die(const std::string& what);

// The monotonic clock, in nanoseconds.
int64_t nowNs();

// Starts argv[0] with exactly env, no signal blocked, standard input and output on /dev/null
// and standard error on a new pipe, whose reading end (close-on-exec) goes to *stderrFd.
pid_t spawnWithStderrPipe(std::vector<std::string> argv, std::vector<std::string> env,
                          int* stderrFd);

// The peak resident memory so far of a running process, in KiB (VmHWM of /proc/PID/status).
// The rusage figure of a child would not do: exec carries the peak of the spawning process's
// memory over into it.
long peakResidentKib(pid_t pid);

// One child with standard error on a pipe that a thread of ours reads, stamping each line
// with the time its read returned.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The peak resident memory so far of the program itself (peakResidentKib).
  void samplePeak();

  // The processor time all the program's threads have used so far, in nanoseconds, from the
  // scheduler's own account (/proc/PID/task/*/schedstat).
  int64_t cpuNs() const;

  // A deadline the program is sleeping to right now, when its main thread sleeps in a
  // clock_nanosleep or a futex wait to an absolute time on the monotonic clock: read from the
  // arguments of the call in /proc/PID/syscall and the program's memory.
  std::optional<int64_t> sleepingDeadline() const;

  void interrupt() const;

  // Waits for the end of standard error and of the process.
  void finish();

  bool exitedCleanly() const;
  // After finish(): the arrival times of the tick lines, and the number of them in (from, to].
  const std::vector<int64_t>& arrivals() const { return arrivals_; }
  int64_t linesBetween(int64_t from, int64_t to) const;
  // After finish(): the other lines (log lines, reports).
  const std::string& log() const { return log_; }
  long peakKib() const { return peakKib_; }

 private:
  std::string blockedCall() const;
  void read();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<int64_t> arrivals_;
  bool tickLine_ = true;
  std::string line_, log_;
  int status_ = -1;
  long peakKib_ = 0;
};

// Interrupts both programs of a side-by-side run, at once, and waits for their ends; throws,
// naming where, when either did not exit 0.
void stopBoth(Child& a, Child& b, const std::string& where);

}  // namespace keytick::bench
