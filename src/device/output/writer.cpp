#include "device/output/writer.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/fatal.hpp"

namespace keytick::output {
namespace {

class Writer final : public Output {
 public:
  explicit Writer(platform::UniqueFd fd) : w_(std::move(fd)) {}

  void Press(const std::vector<key::Key>& keys) override {
    if (!w_) return;
    std::string line;
    line.reserve(keys.size() + 1);
    for (key::Key k : keys) line += static_cast<char>(key::ToChar(k));
    line += '\n';
    // One write per line, so lines never interleave with other writers of the stream.
    platform::writeAll(w_.get(), line);
  }

  void Close() override { w_.reset(); }

 private:
  platform::UniqueFd w_;
};

}  // namespace

std::unique_ptr<Output> NewWriter(platform::UniqueFd fd) {
  return std::make_unique<Writer>(std::move(fd));
}

std::unique_ptr<Output> NewStderrWriter() {
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) platform::fatal("dup /dev/stderr: " + platform::errnoText(errno));
  return NewWriter(platform::UniqueFd(fd));
}

}  // namespace keytick::output
