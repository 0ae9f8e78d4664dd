#pragma once

#include <memory>

#include "device/input/input.hpp"
#include "platform/scope.hpp"
#include "platform/terminal.hpp"

namespace keytick::input {

// The terminal source: switches the controlling terminal to character-at-a-time input without
// echo and turns every byte read from standard input, newlines aside, into a press. Read waits
// for input; it returns an empty list at once at end of input, and when ctx is done or the
// source has been closed (Close may come from another thread than Read). Close restores the
// terminal's saved attributes.
std::unique_ptr<Input> NewKeyboard(const platform::Scope& ctx);

// The same source over the descriptor fd, with terminal (possibly null) standing for the
// controlling terminal. fd stays the caller's.
std::unique_ptr<Input> newKeyboardOn(const platform::Scope& ctx, int fd,
                                     std::unique_ptr<platform::Terminal> terminal);

}  // namespace keytick::input
