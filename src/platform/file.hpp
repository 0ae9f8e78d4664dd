#pragma once

#include <cstddef>
#include <string>

#include "platform/scope.hpp"

namespace keytick::platform {

// Thrown when a wait ends because its scope is done, which is no failure: a stop request
// during start-up. Main catches it.
class Cancelled {};

// The most readFile takes, so that a file without end (/dev/zero) cannot use up the memory.
inline constexpr size_t kMaxFileSize = size_t{64} << 20;

// The whole file; a FIFO, a device or a file that has no bytes for now (as some of /proc and
// /sys) is waited on together with ctx, and Cancelled is thrown once ctx is done. Fatal
// "open PATH: reason" when it cannot be opened, "read PATH: reason" when it cannot be read (a
// directory: "read PATH: is a directory"), and "read PATH: larger than 64 MiB" past kMaxFileSize.
std::string readFile(const Scope& ctx, const std::string& path);

}  // namespace keytick::platform
