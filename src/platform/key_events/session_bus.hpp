#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>

// What keytick's modules on the session bus (GNOME's remote desktop, EI) share of sd-bus: a
// method call waited for together with keytick's stop. Built without exceptions and without the
// C++ library, as the GNOME module is.
namespace keytick::platform::bus {

inline constexpr uint64_t kForever = UINT64_MAX;

// The monotonic clock in µs, as sd-bus counts its time-outs.
uint64_t nowUsec();

// Holds one reference to an sd-bus object, dropped with the guard.
template <typename T, T* (*unref)(T*)>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { unref(p); }
};
using MessageRef = Ref<sd_bus_message, sd_bus_message_unref>;
using SlotRef = Ref<sd_bus_slot, sd_bus_slot_unref>;

// The answer to one method call.
struct Reply {
  MessageRef message;  // null until answered
  SlotRef slot;
};

enum class Waited { Answered, Stopped, Broken, TimedOut };

// Sends a method call that expects an answer, which sd-bus gives up on after timeoutUsec (0: its
// default of 25 s; kForever: never); false when sd-bus cannot even queue it.
bool callAsync(sd_bus* bus, sd_bus_message* call, Reply* reply, uint64_t timeoutUsec);

// Runs the connection until reply is answered, doneFd (when >= 0) is readable, the connection
// breaks, or the monotonic deadline (µs) passes; sd-bus's own time-outs count too.
Waited waitFor(sd_bus* bus, const Reply& reply, int doneFd, uint64_t deadline);

// Copies the error's message, or its name when it has none, keeping it on one line.
void copyError(const sd_bus_error* e, char* out, size_t size);

// The process id of name's owner, waited for as long as it takes; 0 where it cannot be had (no
// owner, no answer, a broken connection). *stopped when doneFd came first.
uint32_t ownerProcess(sd_bus* bus, const char* name, int doneFd, bool* stopped);

}  // namespace keytick::platform::bus
