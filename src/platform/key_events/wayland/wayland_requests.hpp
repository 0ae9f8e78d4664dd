#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/scope.hpp"
#include "platform/socket.hpp"

namespace keytick::platform {

// Wayland requests that keytick writes to the compositor's socket itself, in the protocol's wire
// form: libwayland's marshalling allocates for every request. For requests whose arguments are
// all integers (no descriptor, no new object), and only while libwayland has nothing of its own
// queued: from a wl_display_flush or round trip that succeeded until the next request made
// through libwayland, before which send() must have emptied this queue. The two then never
// interleave on the socket.
class WaylandRequests {
 public:
  // Room for this many words of requests (two for each header, one for each argument) before
  // the queue grows.
  explicit WaylandRequests(size_t words) { words_.reserve(words); }

  // Queues request opcode of the object with this id (wl_proxy_get_id) with its arguments.
  void add(uint32_t object, uint16_t opcode, std::initializer_list<uint32_t> args);
  bool empty() const { return words_.empty(); }

  // Sends what is queued on the connection's socket fd (wl_display_get_fd) as sendAll does, and
  // empties the queue.
  Sent send(const Scope& ctx, int fd);
  void clear() { words_.clear(); }

 private:
  std::vector<uint32_t> words_;
};

}  // namespace keytick::platform
