#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace keytick::test {

// The number (SYS_...) of the system call a thread sits in, read from its /proc syscall file;
// nullopt when it sits in none (the file says "running", which read as a number would give 0,
// SYS_read) or has gone.
inline std::optional<long> callIn(const std::string& syscallFile) {
  long call = -1;
  if (std::ifstream(syscallFile) >> call) return call;
  return std::nullopt;
}

// Waits until the thread tid of this process sits in the system call numbered call (SYS_...):
// false after 10 s. Something meant to interrupt the call changes nothing before.
inline bool waitUntilInCall(pid_t tid, long call) {
  using namespace std::chrono_literals;
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;) {
    if (callIn(path) == call) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits until the thread tid of this process has taken every signal sent to it alone, or ended:
// a call it sat in has returned by then if a signal was to interrupt it. False after 10 s.
inline bool waitUntilSignalsTaken(pid_t tid) {
  using namespace std::chrono_literals;
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;) {
    std::ifstream status(path);
    if (!status) return true;  // the thread has ended
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigPnd:", 0) == 0 && line.find_first_not_of("0\t ", 7) == std::string::npos)
        return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace keytick::test
