#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/ready.hpp"
#include "text/quote.hpp"

namespace keytick::platform {
namespace {

// Waits until fd has bytes or its end, or until ctx is done (then throws Cancelled).
void waitReadable(const Scope& ctx, int fd) {
  if (waitForAny({{ctx.doneFd()}, {fd}}) == 0) throw Cancelled();
}

[[noreturn]] void tooLarge(const std::string& path) {
  fatal("read " + text::plainOrQuoted(path) + ": larger than 64 MiB");
}

}  // namespace

std::string readFile(const Scope& ctx, const std::string& path) {
  if (ctx.done()) throw Cancelled();
  // Not blocking: opening a FIFO would otherwise wait for a writer, deaf to a stop request.
  UniqueFd fd(
      retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) fatalErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fatalErrno("read", path, errno);
  if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > kMaxFileSize) tooLarge(path);
  // A regular file or a directory is read at once; anything else may make the reader wait.
  // So may a regular file of /proc or /sys that has no bytes yet (/proc/kmsg): a read says so,
  // and from then on each read waits first.
  bool waits = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);

  std::string content;
  // A file's size known ahead saves growing the text many times over, each time in new memory.
  if (S_ISREG(st.st_mode)) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    if (waits) waitReadable(ctx, fd.get());
    ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waits = true;
      continue;
    }
    if (n < 0) fatalErrno("read", path, errno);
    if (n == 0) return content;
    if (content.size() + static_cast<size_t>(n) > kMaxFileSize) tooLarge(path);
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace keytick::platform
