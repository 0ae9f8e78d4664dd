#pragma once

#include <string>
#include <vector>

namespace keytick::bench {

struct Verdict {
  std::string text;
  bool met;
};

// keytick's start with a 10 MB weights file beside a program of bench/'s own that only parses
// the same file's events with libyaml (reference, the path of keytick_yaml_reference), in turns
// within one run. Prints the table, or CSV with csv, and returns how the targets fare: keytick's
// time to its first line at most 1.3 times the reference's, its peak memory at most twice the
// file's size plus 4 MiB.
std::vector<Verdict> benchYamlFiles(const std::string& keytick, const std::string& reference,
                                    bool csv);

}  // namespace keytick::bench
