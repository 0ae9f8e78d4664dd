#pragma once

#include <string>

namespace keytick::bench {

// A duration in nanoseconds as text, in the unit that keeps three or four digits.
std::string nanos(double ns);

// a / b with two decimals; "-" when b is 0.
std::string ratio(double a, double b);

// A system-call count per tick with two decimals; "-" when not counted (negative).
std::string perTick(double calls);

// One summary line: a target and whether this run met it.
struct Target {
  enum Outcome { kMet, kShort, kUnmeasured };
  std::string text;
  Outcome outcome;
};

// Met when met is true, short otherwise; unmeasured when measured is false.
Target target(std::string text, bool met, bool measured = true);

// "met ", "short" or "n/a " followed by the text.
void printTarget(const Target& t);

}  // namespace keytick::bench
