#pragma once

#include <sys/socket.h>

#include <thread>

#include "platform/fd.hpp"
#include "platform/scope.hpp"

namespace keytick::platform {

// A new stream socket (close-on-exec, non-blocking) connected to address; a peer slow to accept
// is waited for together with ctx. On failure the socket is empty and *err holds the reason:
// the errno of socket or connect, or ECANCELED when ctx ended first.
UniqueFd connectStream(const Scope& ctx, const sockaddr* address, socklen_t length, int* err);

// What became of bytes given to sendAll.
enum class Sent {
  All,      // every byte is on its way
  Dropped,  // ctx ended while the peer was not reading
  Lost,     // the connection failed
};

// Sends size bytes on the stream socket fd without blocking and without SIGPIPE; while the peer
// does not read, waits for room together with ctx.
Sent sendAll(const Scope& ctx, int fd, const void* bytes, size_t size);

// Waits until fd has one of events (as for poll) or ctx ends; false when ctx ended first.
bool waitReady(const Scope& ctx, int fd, short events);

// Waits until fd has one of events or the deadline (on the monotonic clock) passes; false after
// the deadline.
bool waitReadyUntil(int fd, short events, Scope::Clock::time_point deadline);

// While it lives, a watcher shuts the socket down as soon as ctx ends, so that a blocking
// exchange inside a library with a peer that never answers fails at once instead of waiting
// for ever. The socket is the watcher's own duplicate: the library may close its descriptor.
class ShutdownOnCancel {
 public:
  ShutdownOnCancel(const Scope& ctx, int socket);
  ShutdownOnCancel(const ShutdownOnCancel&) = delete;
  ShutdownOnCancel& operator=(const ShutdownOnCancel&) = delete;
  ~ShutdownOnCancel();

 private:
  UniqueFd socket_;
  Pipe stop_;
  std::thread watcher_;
};

}  // namespace keytick::platform
