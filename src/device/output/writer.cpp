#include "device/output/writer.hpp"

#include <string_view>

#include "platform/fatal.hpp"
#include "platform/hot.hpp"

namespace keytick::output {
namespace {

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
    switch (out_.write(std::string_view(line_, n), ctxDone_)) {
      case platform::Outlet::Result::Closed:
        ctx_.cancel();
        break;
      case platform::Outlet::Result::Failed:
        // Lines are this device's one job: a file that takes none is the end.
        platform::fatal("write /dev/stderr: " + platform::errnoText(out_.error()));
      default:
        break;
    }
  }

  void Close() override { out_.close(); }

 private:
  platform::Scope ctx_;  // keeps ctxDone_ open
  int ctxDone_;
  platform::Outlet out_;
  static constexpr size_t kMaxKeys = key::kCodes;
  char line_[kMaxKeys + 1];  // the line of a Press and its newline
};

}  // namespace

std::unique_ptr<Output> NewWriter(const platform::Scope& ctx, platform::Outlet out) {
  return std::make_unique<Writer>(ctx, std::move(out));
}

std::unique_ptr<Output> NewStderrWriter(const platform::Scope& ctx) {
  platform::Outlet out(STDERR_FILENO);
  if (!out) platform::fatal("dup /dev/stderr: " + platform::errnoText(out.error()));
  return NewWriter(ctx, std::move(out));
}

}  // namespace keytick::output
