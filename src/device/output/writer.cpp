#include "device/output/writer.hpp"

#include <string>

#include "platform/fatal.hpp"

namespace keytick::output {
namespace {

class Writer final : public Output {
 public:
  Writer(const platform::Scope& ctx, platform::Outlet out)
      : ctx_(ctx), ctxDone_(ctx.doneFd()), out_(std::move(out)) {
    line_.reserve(key::kCodes + 1);
  }

  void Press(const std::vector<key::Key>& keys) override {
    if (!out_) return;
    line_.clear();
    for (key::Key k : keys) line_ += static_cast<char>(key::ToChar(k));
    line_ += '\n';
    // One write per line, so lines never interleave with other writers of the stream.
    switch (out_.write(line_, ctxDone_)) {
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
  std::string line_;  // the line of a Press, its storage kept from one to the next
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
