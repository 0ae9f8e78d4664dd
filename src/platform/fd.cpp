#include "platform/fd.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/fatal.hpp"

namespace keytick::platform {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Pipe makePipe() {
  int ends[2];
  if (::pipe(ends) != 0) fatal("pipe: " + errnoText(errno));
  for (int end : ends) ::fcntl(end, F_SETFD, FD_CLOEXEC);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace keytick::platform
