#pragma once

#include <ctime>
#include <string>

namespace keytick::platform {

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string logPrefix(std::time_t when);

// Writes logPrefix(now) + message + newline to standard error in one write (writeReport); returns
// what writeReport does.
int logLine(const std::string& message);

}  // namespace keytick::platform
