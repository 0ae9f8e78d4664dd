#pragma once

#include <memory>

#include "device/output/output.hpp"
#include "platform/fd.hpp"

namespace keytick::output {

// Writes the characters of the held keys as one line per Press to fd, which it owns and
// closes at Close. Write errors are dropped.
std::unique_ptr<Output> NewWriter(platform::UniqueFd fd);

// A writer over its own duplicate of standard error, so that closing it leaves the process's
// standard error open for later reports.
std::unique_ptr<Output> NewStderrWriter();

}  // namespace keytick::output
