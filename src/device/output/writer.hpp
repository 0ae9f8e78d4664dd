#pragma once

#include <memory>
#include <string_view>

#include "device/output/output.hpp"
#include "platform/hot.hpp"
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

// The device NewWriter returns. Its type is known to the tick loop, which calls Press directly,
// inlined with the rest of a tick.
class Writer final : public Output {
 public:
  Writer(const platform::Scope& ctx, platform::Outlet out)
      : ctx_(ctx), ctxDone_(ctx.doneFd()), out_(std::move(out)) {}

  KEYTICK_HOT void Press(const std::vector<key::Key>& keys) override {
    if (!out_) return;
    // Each key is held once at most, so the line never outgrows the buffer.
    size_t n = 0;
    for (key::Key k : keys)
      if (n < kMaxKeys) line_[n++] = static_cast<char>(key::ToChar(k));
    line_[n++] = '\n';
    // One write per line, so lines never interleave with other writers of the stream.
    auto result = out_.write(std::string_view(line_, n), ctxDone_);
    if (result != platform::Outlet::Result::Written) notWritten(result);
  }

  void Close() override { out_.close(); }

 private:
  // What a line that was not written means: a stop request, or the end (fatal).
  void notWritten(platform::Outlet::Result result);

  platform::Scope ctx_;  // keeps ctxDone_ open
  int ctxDone_;
  platform::Outlet out_;
  static constexpr size_t kMaxKeys = key::kCodes;
  char line_[kMaxKeys + 1];  // the line of a Press and its newline
};

}  // namespace keytick::output
