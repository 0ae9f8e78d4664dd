#include "platform/env.hpp"

#include <cstdlib>

namespace keytick::platform {

std::optional<std::string> envLookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool envSwitch(const char* name) { return envLookup(name) == "true"; }

std::optional<std::string> envFile(const char* name) {
  auto value = envLookup(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace keytick::platform
