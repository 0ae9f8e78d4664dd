#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keytick::text {

// What the readers throw for bytes they cannot read, with the message to report, such as
// "yaml: line 3: did not find expected key" or "yaml: out of memory".
class YamlError : public std::runtime_error {
 public:
  explicit YamlError(const std::string& message) : std::runtime_error(message) {}
};

using YamlInts = std::vector<std::pair<std::string, int64_t>>;
using YamlTexts = std::vector<std::pair<std::string, std::string>>;

// Both read the root mapping of the first YAML 1.1 document in bytes; whatever follows that
// document is neither read nor validated. The entries come in the order their keys first
// appear; a key is its written text (a null key is ""), a key written twice keeps its last
// value, and merge keys (<<) are applied. nullopt when the bytes hold no document at all; no
// entries when the root is null. YamlError "yaml: line N: ..." for invalid YAML, a root that
// is not a mapping, or a value of the wrong kind.

// Values in any YAML 1.1 integer form; floats are truncated toward zero, null is 0.
std::optional<YamlInts> readYamlInts(std::string_view bytes);

// Values by their written text; null is "".
std::optional<YamlTexts> readYamlTexts(std::string_view bytes);

}  // namespace keytick::text
