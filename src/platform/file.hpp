#pragma once

#include <string>

namespace keytick::platform {

// The whole file. Fatal "open PATH: reason" when it cannot be opened and "read PATH: reason"
// when it cannot be read (a directory: "read PATH: is a directory").
std::string readFile(const std::string& path);

}  // namespace keytick::platform
