#pragma once

#include <termios.h>

namespace keytick::platform {

// Every signal that would end keytick and can be caught, but for the four stop requests (the
// watcher takes them), SIGTSTP and SIGCONT (a suspension) and those keytick ignores or uses
// itself: USR1, USR2, ALRM, VTALRM, PROF, IO, PWR, XCPU, the real-time signals, and the faults
// (SEGV, BUS, FPE, ILL, ABRT, SYS, TRAP), whether sent or raised by a fault. Each first puts the
// terminal's saved attributes back (async-signal-safe calls only), then ends keytick as it
// would have, so that the exit status still tells the signal. Call it before any thread starts.
void handleDeadlySignals();

// From now on a deadly signal puts saved back on the terminal fd, until disarmTerminal. One
// terminal at a time; the caller keeps fd open while it is armed.
void armTerminal(int fd, const termios& saved);
void disarmTerminal();

}  // namespace keytick::platform
