#pragma once

#include <termios.h>

#include <mutex>
#include <optional>

#include "platform/fd.hpp"
#include "platform/suspend.hpp"

namespace keytick::platform {

// The controlling terminal (/dev/tty) in character-at-a-time mode: no line editing, a read
// returns as soon as one byte is there, no echo; the interrupt key still raises SIGINT. The
// attributes it had before are saved and put back in full by restore(), and whenever keytick
// lets go of it (Ctrl-Z, a fatal error on another thread); after a suspension they are saved
// afresh and the mode switched again, once keytick is in the terminal's foreground (the shell
// may continue it in the background, where the switch would stop it). Every time the attributes go
// back, the input nobody has read yet is discarded first, so that what was typed for keytick never
// reaches the shell.
class Terminal {
 public:
  // Opens /dev/tty, saves its attributes and switches the mode; in the background, it asks for
  // a suspension instead and switches once keytick continues in the foreground. Fatal with the
  // text of the call that failed, such as "open /dev/tty: no such device or address".
  Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Restores the saved attributes unless restore() already did; a failure is dropped.
  ~Terminal();

  // Puts the saved attributes back for good; later calls do nothing. Fatal when the call fails.
  void restore();

 private:
  // Called with mutex_ held; false with errno set when a call fails.
  bool switchMode();
  // Whether keytick's process group is the terminal's foreground group.
  bool inForeground() const;
  bool putBack();

  std::mutex mutex_;  // the steps of a suspension run on another thread
  UniqueFd fd_;
  termios saved_{};
  bool switched_ = false;
  bool closed_ = false;  // restore() was called: a resumption switches nothing
  std::optional<SuspendHook> hook_;
};

}  // namespace keytick::platform
