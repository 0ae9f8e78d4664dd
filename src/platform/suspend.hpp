#pragma once

#include <functional>
#include <string>

namespace keytick::platform {

// How a suspension ends, for the resume steps.
enum class Resumption {
  Continue,  // keytick goes on: the device takes over again
  End,  // a stop request came while keytick was stopped: it takes over nothing, lets its callers go
};

// What a device does when keytick lets go of the terminal and the keyboard for a while: before
// it stops on Ctrl-Z (release: lift the keys, give the terminal back) and after it continues
// (resume: switch the terminal again). ready, when given, says whether the device can take over
// now (the terminal only in its foreground). Registered while the object lives. Every step
// runs on the signal watcher's thread; none may throw.
class SuspendHook {
 public:
  SuspendHook(std::function<void()> release, std::function<void(Resumption)> resume,
              std::function<bool()> ready = {});
  SuspendHook(const SuspendHook&) = delete;
  SuspendHook& operator=(const SuspendHook&) = delete;
  // Waits for a suspension in progress to end.
  ~SuspendHook();

 private:
  friend struct Suspension;
  friend void releaseAll();

  // Every release step, the latest registered first; called with the registry's lock held.
  static void releaseRegistered();

  std::function<void()> release_;
  std::function<void(Resumption)> resume_;
  std::function<bool()> ready_;
};

// How the process stops and learns what happened meanwhile; the signal watcher's part.
struct Suspension {
  // Stops the process until it is continued.
  std::function<void()> stop;
  // Stops it again because a device cannot take over yet; false when the system would not
  // stop it, so that keytick goes on all the same.
  std::function<bool()> stopAgain;
  // Whether a stop request came while the process was stopped.
  std::function<bool()> stopRequested;

  // Every release step, the latest registered first, then stop. Once continued: when a stop
  // request came, every resume step with End; otherwise stopAgain while a device is not ready,
  // then every resume step with Continue, the earliest first. A stop request wins whenever the
  // process continues.
  void run() const;
};

// Runs every release step, the latest registered first.
void releaseAll();

// Asks for a suspension as Ctrl-Z does (SIGTSTP to keytick itself): for a device that cannot
// take over until keytick is continued in the foreground.
void suspendSelf();

// For a fatal error on a thread other than the main one, whose clean-up cannot run from there:
// the report, then every release step (the terminal gets its saved attributes back), then
// _exit(2).
[[noreturn]] void exitFatal(const std::string& message);

}  // namespace keytick::platform
