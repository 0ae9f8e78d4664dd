#include "platform/fd.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/fatal.hpp"

namespace keytick::platform {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Pipe makePipe() {
  int ends[2];
  if (::pipe(ends) != 0) fatal("pipe: " + errnoText(errno));
  Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  for (int end : ends) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) fatal("fcntl: " + errnoText(errno));
  }
  return pipe;
}

}  // namespace keytick::platform
