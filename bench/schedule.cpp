#include "schedule.hpp"

#include <algorithm>
#include <cmath>

namespace keytick::bench {
namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Matches lines to ticks under a given origin: from the last line back, each line takes the
// latest tick not after it and earlier than the tick of the line after it.
void assign(const std::vector<int64_t>& arrivals, int64_t interval, Schedule* s) {
  const auto n = static_cast<int64_t>(arrivals.size());
  s->tick.resize(arrivals.size());
  s->lateness.resize(arrivals.size());
  for (int64_t i = n - 1; i >= 0; --i) {
    int64_t k = floorDiv(arrivals[i] - s->origin, interval);
    if (i + 1 < n) k = std::min(k, s->tick[i + 1] - 1);
    s->tick[i] = k;
    s->lateness[i] = arrivals[i] - (s->origin + k * interval);
  }
  s->missed = s->tick.back() - s->tick.front() + 1 - n;
}

double totalLateness(const Schedule& s) {
  double sum = 0;
  for (int64_t l : s.lateness) sum += static_cast<double>(l);
  return sum;
}

}  // namespace

Schedule fitSchedule(const std::vector<int64_t>& arrivals, int64_t interval) {
  Schedule best;
  const auto n = static_cast<int64_t>(arrivals.size());
  if (n == 0) return best;

  // Phases of the lines within one interval, relative to the first line. With the origin at
  // the j-th smallest phase r_j and each line on its own tick, the lines below r_j are late by
  // almost an interval and the total lateness is sum(r) - n * r_j + interval * j: a plain
  // minimum over j.
  std::vector<int64_t> phase(arrivals.size());
  for (size_t i = 0; i < arrivals.size(); ++i)
    phase[i] = floorMod(arrivals[i] - arrivals[0], interval);
  std::sort(phase.begin(), phase.end());
  int64_t rough = 0;
  double roughCost = 0;
  for (int64_t j = 0; j < n; ++j) {
    double cost = static_cast<double>(interval) * static_cast<double>(j) -
                  static_cast<double>(n) * static_cast<double>(phase[j]);
    if (j == 0 || cost < roughCost) {
      rough = j;
      roughCost = cost;
    }
  }

  // That minimum can land a little inside the earliest lines: a line just below the origin is
  // late by nearly an interval and pushes the lines before it back a tick each. The neighbours
  // of the rough minimum are therefore weighed by the total lateness of the full matching.
  const int64_t reach = std::min<int64_t>(256, n / 2);
  double bestCost = 0;
  for (int64_t d = -reach; d <= reach; ++d) {
    int64_t j = ((rough + d) % n + n) % n;
    Schedule s;
    s.origin = arrivals[0] + phase[j] - interval;  // tick 0 before the first line
    assign(arrivals, interval, &s);
    double cost = totalLateness(s);
    if (d == -reach || cost < bestCost) {
      best = std::move(s);
      bestCost = cost;
    }
  }
  return best;
}

Schedule matchSchedule(const std::vector<int64_t>& arrivals, int64_t interval, int64_t origin) {
  Schedule s;
  s.origin = origin;
  if (!arrivals.empty()) assign(arrivals, interval, &s);
  return s;
}

int64_t quantile(std::vector<int64_t> values, double q) {
  if (values.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  size_t at = rank == 0 ? 0 : rank - 1;
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

}  // namespace keytick::bench
