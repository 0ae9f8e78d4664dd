#include "report.hpp"

#include <cstdio>

namespace keytick::bench {

std::string nanos(double ns) {
  char text[32];
  if (ns < 1e4)
    std::snprintf(text, sizeof text, "%.2fus", ns / 1e3);
  else if (ns < 1e7)
    std::snprintf(text, sizeof text, "%.1fus", ns / 1e3);
  else
    std::snprintf(text, sizeof text, "%.2fms", ns / 1e6);
  return text;
}

std::string ratio(double a, double b) {
  if (b == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

std::string perTick(double calls) {
  if (calls < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", calls);
  return text;
}

Target target(std::string text, bool met, bool measured) {
  return {std::move(text), !measured ? Target::kUnmeasured : met ? Target::kMet : Target::kShort};
}

void printTarget(const Target& t) {
  const char* word = t.outcome == Target::kMet     ? "met"
                     : t.outcome == Target::kShort ? "short"
                                                   : "n/a";
  std::printf("%-5s %s\n", word, t.text.c_str());
}

}  // namespace keytick::bench
