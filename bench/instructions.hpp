#pragma once

#include <string>

#include "report.hpp"

namespace keytick::bench {

// The user-space instructions of keytick and of the reference per tick at 10 ms, counted by
// valgrind's callgrind, which counts the same on every run: each program runs twice, for a short
// and a long stretch of ticks, and the difference of the two counts over the difference of their
// lines leaves start-up and shutdown out. What lies outside the ticks (start-up, mostly) is the
// short run's count less its ticks'.
struct ProgramInstructions {
  double perTick = 0;
  double outsideTicks = 0;
};

struct Instructions {
  bool measured = false;
  std::string why;  // when not measured: what is missing
  ProgramInstructions keytick, reference;
};

Instructions measureInstructions(const std::string& keytick, const std::string& reference);

void printInstructions(const Instructions& i);

// keytick's instructions per tick at most 300.
Target instructionsTarget(const Instructions& i);

}  // namespace keytick::bench
