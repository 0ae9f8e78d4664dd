#pragma once

#include <termios.h>

#include "platform/fd.hpp"

namespace keytick::platform {

// The controlling terminal (/dev/tty) in character-at-a-time mode: no line editing, a read
// returns as soon as one byte is there, no echo; the interrupt key still raises SIGINT. The
// attributes it had before are saved once and put back in full by restore().
class Terminal {
 public:
  // Opens /dev/tty, saves its attributes and switches the mode. Fatal with the text of the call
  // that failed, such as "open /dev/tty: no such device or address".
  Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Restores the saved attributes unless restore() already did; a failure is dropped.
  ~Terminal();

  // Puts the saved attributes back; later calls do nothing. Fatal when the call fails.
  void restore();

 private:
  UniqueFd fd_;
  termios saved_{};
  bool restored_ = false;
};

}  // namespace keytick::platform
