/*
 * Sends sd-bus method calls without blocking and then runs the connection by hand until the
 * answer, a stop, a failure or a deadline. callAsync registers onReply, which stores the answer in
 * the caller's Reply, and waitFor watches that same Reply between steps of the connection.
 * ownerProcess puts the two together for one question to the bus daemon.
 */
#include "platform/key_events/session_bus.hpp"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

namespace keytick::platform::bus {
namespace {

int onReply(sd_bus_message* m, void* data, sd_bus_error*) {
  // sd-bus lends m only for the callback; the extra reference keeps it until the Reply goes.
  static_cast<Reply*>(data)->message.p = sd_bus_message_ref(m);
  return 0;
}

}  // namespace

uint64_t nowUsec() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

bool callAsync(sd_bus* bus, sd_bus_message* call, Reply* reply, uint64_t timeoutUsec) {
  // onReply writes through this pointer, so the Reply must stay in place until answered or
  // destroyed; dropping its slot cancels the call.
  return sd_bus_call_async(bus, &reply->slot.p, call, onReply, reply, timeoutUsec) >= 0;
}

Waited waitFor(sd_bus* bus, const Reply& reply, int doneFd, uint64_t deadline) {
  for (;;) {
    if (reply.message.p != nullptr) return Waited::Answered;
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return Waited::Broken;
    // Messages already read in would not wake poll, so everything pending is handled before
    // sleeping.
    if (r > 0) continue;
    if (reply.message.p != nullptr) return Waited::Answered;
    int events = sd_bus_get_events(bus);
    if (events < 0) return Waited::Broken;
    uint64_t until = kForever;
    if (sd_bus_get_timeout(bus, &until) < 0) return Waited::Broken;
    if (deadline < until) until = deadline;
    int timeout = -1;
    if (until != kForever) {
      uint64_t now = nowUsec();
      if (now >= until && until == deadline) return Waited::TimedOut;
      // Rounded up: 1500 µs left waits 2 ms, where rounding down would spin through the last
      // fraction. An expired sd-bus time-out gives 0, so the next sd_bus_process handles it.
      timeout = now >= until ? 0 : static_cast<int>((until - now + 999) / 1000);
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {doneFd, POLLIN, 0}};
    int n = poll(fds, doneFd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return Waited::Broken;
    if (doneFd >= 0 && fds[1].revents != 0) return Waited::Stopped;
  }
}

void copyError(const sd_bus_error* e, char* out, size_t size) {
  // With no room for even the NUL, the loop below would read past the buffer.
  if (size == 0) return;
  const char* text = e != nullptr && e->message != nullptr && *e->message != '\0' ? e->message
                     : e != nullptr && e->name != nullptr                         ? e->name
                                                          : "no reason given";
  std::snprintf(out, size, "%s", text);
  for (char* c = out; *c != '\0'; ++c) {
    // The cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as control
    // characters.
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = ' ';
  }
}

uint32_t ownerProcess(sd_bus* bus, const char* name, int doneFd, bool* stopped) {
  Reply owner;
  {
    MessageRef call;
    if (sd_bus_message_new_method_call(bus, &call.p, "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixProcessID") < 0 ||
        sd_bus_message_append(call.p, "s", name) < 0 || !callAsync(bus, call.p, &owner, kForever))
      return 0;
  }
  if (waitFor(bus, owner, doneFd, kForever) == Waited::Stopped) {
    *stopped = true;
    return 0;
  }
  uint32_t pid = 0;
  // A broken connection leaves the message null; a name without an owner is answered with an error
  // message.
  if (owner.message.p == nullptr || sd_bus_message_is_method_error(owner.message.p, nullptr) ||
      sd_bus_message_read(owner.message.p, "u", &pid) < 0)
    return 0;
  return pid;
}

}  // namespace keytick::platform::bus
