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

// One interval of one key-event layer: keytick posting key events beside its layer's reference,
// a program posting the same events through the same library and nothing else
// (key_reference.hpp), and beside keytick writing lines (the same text figures for every layer of
// an interval).
struct KeyEventRow {
  // x11, wayland (sway's virtual keyboard), kde (KWin's fake input), gnome (mutter's remote
  // desktop), or ei (kwin) and ei (mutter) (EI on each)
  std::string layer;
  std::string interval;
  // The median of each figure over the rounds; of the allocations, the most.
  PerTick keys, text;
  PerTick reference;  // ticks 0: the reference did not run (skipped says why)
  // keytick's / its reference's, the median over the rounds; 0 when not measured.
  double cpuRatio = 0, callsRatio = 0;
  int rounds = 0;
};

struct KeyEvents {
  std::vector<KeyEventRow> rows;
  std::vector<std::string> skipped;  // layers or references left out, and why
};

// Runs keytick with OUTPUT_KEYBOARD=true on a server of its own for each layer (Xvfb for x11, a
// headless sway for wayland, a headless KWin for kde and another for ei (kwin), a headless mutter
// for gnome, or for ei (mutter) where the build has EI, which keytick takes there), the layer's
// reference on the same server, and keytick with the text device, all at once, at 1 ms and
// 10 ms, each for seconds, each interval in several rounds started afresh. The references run
// with timer slack referenceSlack, as the tick loop's reference does.
KeyEvents measureKeyEvents(const std::string& keytick, const std::string& referenceSlack,
                           bool countSyscalls, double seconds);

void printKeyEvents(const KeyEvents& k);

// Per layer and interval: at most 1.15 times its reference's processor time per tick, and no
// more system calls per tick than its reference.
std::vector<Target> keyEventTargets(const KeyEvents& k);

}  // namespace keytick::bench
