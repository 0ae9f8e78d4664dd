#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"

namespace keytick::platform {

std::string readFile(const std::string& path) {
  UniqueFd fd(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) fatalErrno("open", path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) fatalErrno("read", path, errno);
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace keytick::platform
