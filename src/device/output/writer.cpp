#include "device/output/writer.hpp"

#include "platform/fatal.hpp"

namespace keytick::output {

void Writer::notWritten(platform::Outlet::Result result) {
  switch (result) {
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

std::unique_ptr<Output> NewWriter(const platform::Scope& ctx, platform::Outlet out) {
  return std::make_unique<Writer>(ctx, std::move(out));
}

std::unique_ptr<Output> NewStderrWriter(const platform::Scope& ctx) {
  platform::Outlet out(STDERR_FILENO);
  if (!out) platform::fatal("dup /dev/stderr: " + platform::errnoText(out.error()));
  return NewWriter(ctx, std::move(out));
}

}  // namespace keytick::output
