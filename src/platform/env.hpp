#pragma once

#include <optional>
#include <string>

namespace keytick::platform {

// The variable's value when it is set, also when it is empty.
std::optional<std::string> envLookup(const char* name);

// A switch is on only when its value is exactly "true".
bool envSwitch(const char* name);

// A file variable counts only when it is set and not empty.
std::optional<std::string> envFile(const char* name);

}  // namespace keytick::platform
