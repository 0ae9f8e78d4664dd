#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace keytick::bench {

// Starts argv[0] with exactly env, no signal blocked, standard input and output on /dev/null
// and standard error on a new pipe, whose reading end (close-on-exec) goes to *stderrFd.
// Throws std::runtime_error when it cannot.
pid_t spawnWithStderrPipe(std::vector<std::string> argv, std::vector<std::string> env,
                          int* stderrFd);

// The peak resident memory so far of a running process, in KiB (VmHWM of /proc/PID/status).
// The rusage figure of a child would not do: exec carries the peak of the spawning process's
// memory over into it.
long peakResidentKib(pid_t pid);

}  // namespace keytick::bench
