#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report.hpp"

namespace keytick::bench {

// What one keytick did per tick over the measured stretch of a run.
struct PerTick {
  int64_t ticks = 0;     // ticks due in the stretch
  double cpu = 0;        // processor time, ns
  double syscalls = -1;  // -1: not counted
  double allocs = -1;    // heap allocations; -1: not counted
};

// One interval of one key-event layer: keytick posting key events beside keytick writing lines
// (the same text figures for every layer of an interval).
struct KeyEventRow {
  // x11, wayland (sway's virtual keyboard), kde (KWin's fake input) or gnome (mutter's remote
  // desktop)
  std::string layer;
  std::string interval;
  PerTick keys, text;
};

struct KeyEvents {
  std::vector<KeyEventRow> rows;
  std::vector<std::string> skipped;  // layers left out, and why
};

// Runs keytick with OUTPUT_KEYBOARD=true on a server of its own for each layer (Xvfb for x11, a
// headless sway for wayland, a headless KWin for kde, a headless mutter for gnome) beside keytick
// with the text device, all at once, at 1 ms and 10 ms, each for seconds.
KeyEvents measureKeyEvents(const std::string& keytick, bool countSyscalls, double seconds);

void printKeyEvents(const KeyEvents& k);

// Per layer and interval: at most one system call per tick more than the text device, and at
// most 1.5 times its processor time.
std::vector<Target> keyEventTargets(const KeyEvents& k);

}  // namespace keytick::bench
