#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"

namespace keytick::bench {

// Counts the system calls of a running program without tracing it: the kernel's
// raw_syscalls:sys_enter tracepoint, counted by perf stat attached to every thread of the
// program and switched on and off through perf's control FIFOs, so that the count covers a
// known stretch of time. The program runs at full speed; each call costs it a counter bump.
class SyscallCounter {
 public:
  // Whether counting works on this machine (perf installed, tracepoints open to us); if not,
  // *why says what is missing.
  static bool available(std::string* why);

  // Starts perf on the program with counting off.
  explicit SyscallCounter(pid_t pid);
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  ~SyscallCounter();

  // Switches counting on; returns once perf has done so.
  void start();
  // Switches counting off and returns the number of calls since start(), -1 when perf counted
  // nothing.
  int64_t stop() {
    disable();
    return count();
  }
  // stop() in two steps, so that several counters are switched off at once: off, returning once
  // perf has done so; then the count, once perf has ended and written it.
  void disable();
  int64_t count();

 private:
  void command(const char* text);

  std::string dir_;
  int control_ = -1, ack_ = -1;
  pid_t perf_ = -1;
};

struct AllocPage;

// Counts the heap allocations of a program started with env(): a malloc interposer
// (alloc_counter.cpp, loaded with LD_PRELOAD) adds each one to a page shared with this object.
class AllocCounter {
 public:
  AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;
  ~AllocCounter();

  // env with what loads the interposer and names the page added.
  std::vector<std::string> env(std::vector<std::string> env) const;
  // Lets the program run as user uid (its page is the benchmark's own otherwise).
  void allowUser(uid_t uid) const;
  // The allocations counted so far; -1 while the interposer is not in the program.
  int64_t count() const;

 private:
  std::string path_;
  AllocPage* page_ = nullptr;
};

// What a program does over a stretch of its run: processor time, and system calls and heap
// allocations where they can be counted.
class Watch {
 public:
  Watch(const Child& child, bool countSyscalls, const AllocCounter* allocs = nullptr);
  void start();
  void stop() {
    end();
    collect();
  }
  // stop() in two steps, for several watches that are to end together: the end of the stretch,
  // quick; then the system calls counted, which waits for perf to end.
  void end();
  void collect();

  int64_t from = 0, to = 0;  // monotonic ns
  int64_t cpuNs = 0;
  int64_t syscalls = -1;  // -1: not counted
  int64_t allocs = -1;    // -1: not counted

 private:
  const Child& child_;
  std::optional<SyscallCounter> counter_;
  const AllocCounter* allocCounter_;
};

}  // namespace keytick::bench
