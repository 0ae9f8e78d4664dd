#pragma once

#include <cstddef>
#include <memory>

#include "device/input/input.hpp"
#include "platform/scope.hpp"
#include "platform/terminal.hpp"

namespace keytick::input {

// The most the terminal source takes from standard input ahead of the tick. The terminal's own
// queue holds about 4 KiB, and it turns Ctrl-C into SIGINT only once it takes the key into that
// queue: behind a paste drained five bytes a tick, Ctrl-C would wait minutes or hours. A paste of
// up to this much is taken in at once, so the terminal's queue stays empty and Ctrl-C goes
// through; the queue's memory is touched only as far as a paste fills it.
inline constexpr size_t kReadAheadBytes = size_t{1} << 20;

// The terminal source: switches the controlling terminal to character-at-a-time input without
// echo and turns every byte read from standard input, newlines aside, into a press. A thread of
// its own takes what standard input has into a queue of kReadAheadBytes as soon as it is there
// (and leaves it alone while the queue is full, so that nothing is lost); Read hands on up to
// five bytes of it, in order, and waits while it is empty. Read returns an empty list at once at
// end of input, and when ctx is done or the source has been closed (Close may come from another
// thread than Read). What was taken in and not handed on is dropped whenever keytick gives the
// terminal back. Close restores the terminal's saved attributes.
std::unique_ptr<Input> NewKeyboard(const platform::Scope& ctx);

// The same source over the descriptor fd, with terminal (possibly null) standing for the
// controlling terminal. fd stays the caller's.
std::unique_ptr<Input> newKeyboardOn(const platform::Scope& ctx, int fd,
                                     std::unique_ptr<platform::Terminal> terminal);

}  // namespace keytick::input
