#include "platform/key_events/wayland/wayland_requests.hpp"

namespace keytick::platform {

void WaylandRequests::add(uint32_t object, uint16_t opcode, std::initializer_list<uint32_t> args) {
  // The object's id, then the message's size in bytes (header included) in the upper half of a
  // word and the opcode in the lower, then the arguments, all in the host's byte order.
  auto bytes = static_cast<uint32_t>((2 + args.size()) * sizeof(uint32_t));
  words_.push_back(object);
  words_.push_back(bytes << 16 | opcode);
  words_.insert(words_.end(), args.begin(), args.end());
}

Sent WaylandRequests::send(const Scope& ctx, int fd) {
  Sent sent = sendAll(ctx, fd, words_.data(), words_.size() * sizeof(uint32_t));
  words_.clear();
  return sent;
}

}  // namespace keytick::platform
