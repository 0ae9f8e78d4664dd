#pragma once

#include <functional>
#include <string>

namespace keytick::platform {

// What a device does when keytick lets go of the terminal and the keyboard for a while: before
// it stops on Ctrl-Z (release: lift the keys, give the terminal back) and after it continues
// (resume: switch the terminal again). Registered while the object lives. Both steps run on
// the signal watcher's thread; they must not throw.
class SuspendHook {
 public:
  SuspendHook(std::function<void()> release, std::function<void()> resume);
  SuspendHook(const SuspendHook&) = delete;
  SuspendHook& operator=(const SuspendHook&) = delete;
  // Waits for a suspension in progress to end.
  ~SuspendHook();

 private:
  friend void suspendWith(const std::function<void()>& stop);
  friend void releaseAll();

  // Every release step, the latest registered first; called with the registry's lock held.
  static void releaseRegistered();

  std::function<void()> release_, resume_;
};

// Runs every release step, the latest registered first, then stop, then every resume step, the
// earliest first. The signal watcher stops the process there.
void suspendWith(const std::function<void()>& stop);

// Runs every release step, the latest registered first.
void releaseAll();

// For a fatal error on a thread other than the main one, whose clean-up cannot run from there:
// the report, then every release step (the terminal gets its saved attributes back), then
// _exit(2).
[[noreturn]] void exitFatal(const std::string& message);

}  // namespace keytick::platform
