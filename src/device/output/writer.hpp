#pragma once

#include <memory>

#include "device/output/output.hpp"
#include "platform/outlet.hpp"
#include "platform/scope.hpp"

namespace keytick::output {

// Writes the characters of the held keys as one line per Press to out, which it closes at
// Close. While out takes nothing, Press waits for it or for the end of ctx, so that a reader
// who stops reading holds up the ticks but never a stop request. A reader that has gone away
// (a closed pipe) is a stop request: it cancels ctx. Any other write error is fatal
// "write /dev/stderr: reason" (a full disk, a file past its size limit).
std::unique_ptr<Output> NewWriter(const platform::Scope& ctx, platform::Outlet out);

// A writer over an outlet of its own onto standard error, so that closing it leaves the
// process's standard error open for later reports. Fatal "dup /dev/stderr: reason" without one.
std::unique_ptr<Output> NewStderrWriter(const platform::Scope& ctx);

}  // namespace keytick::output
