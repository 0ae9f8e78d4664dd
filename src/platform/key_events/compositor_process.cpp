#include "platform/key_events/compositor_process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/socket.hpp"

namespace keytick::platform {
namespace {

// The parent of pid, from /proc/PID/stat; 0 when it cannot be read.
int64_t parentOf(int64_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  // The command name is at most 16 bytes: the parent comes within the first 512.
  char stat[512];
  ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), stat, sizeof stat - 1); });
  if (n <= 0) return 0;
  stat[n] = '\0';
  // The command name, in parentheses, may hold anything: the state and the parent follow the
  // last ')'.
  const char* end = std::strrchr(stat, ')');
  char state = 0;
  long long parent = 0;
  if (end == nullptr || std::sscanf(end + 1, " %c %lld", &state, &parent) != 2) return 0;
  return parent;
}

}  // namespace

int64_t waylandCompositorProcess(const Scope& ctx) {
  // The names libwayland itself would use.
  std::string path = envLookup("WAYLAND_DISPLAY").value_or("");
  if (path.empty()) path = "wayland-0";
  if (path[0] != '/') {
    auto runtime = envLookup("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return 0;
    path = *runtime + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, path.data(), path.size());
  int err = 0;
  UniqueFd fd = connectStream(ctx, reinterpret_cast<sockaddr*>(&address), sizeof address, &err);
  if (!fd) return 0;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

bool plainlyAnotherCompositor(int64_t owner, int64_t compositor) {
  if (owner <= 0 || compositor <= 0 || owner == compositor) return false;
  int64_t parent = parentOf(owner);
  return parent != 0 && parent != compositor;
}

}  // namespace keytick::platform
