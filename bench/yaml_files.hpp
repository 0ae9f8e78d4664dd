#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "report.hpp"

namespace keytick::bench {

// One program's runs on the weights file.
struct YamlRuns {
  double median = 0, fastest = 0;  // from the spawn to the first line, seconds
  double cpu = 0;                  // the median of user and system time, seconds
  long peakKib = 0;                // the highest VmHWM once the first line came
};

struct YamlFiles {
  size_t bytes = 0;  // of the weights file
  int rounds = 0;
  YamlRuns keytick, reference;
};

// keytick's start with a 10 MB weights file beside a program of bench/'s own that only parses
// the same file's events with libyaml (reference, the path of keytick_yaml_reference), in turns
// within one run.
YamlFiles measureYamlFiles(const std::string& keytick, const std::string& reference);

void printYamlFiles(const YamlFiles& y);

// keytick's time to its first line at most 1.3 times the reference's, its peak memory at most
// twice the file's size plus 4 MiB.
std::vector<Target> yamlFileTargets(const YamlFiles& y);

}  // namespace keytick::bench
