#pragma once

#include <cstdint>

#include "platform/key_events/guardian.hpp"

// The C interface between keytick and the modules of its X11, Wayland and EI layers
// (keytick-x11.so, keytick-wayland.so, keytick-ei.so), which link the libraries only those
// layers use. Each
// module carries the layer's code with the few pieces of keytick's it needs, and may carry a C++
// runtime of its own (keytick links its own in), so no exception and no C++ object crosses:
// only the guardian's record, a page of lock-free atomics and plain bytes that two processes
// share already.
extern "C" {

struct KeytickLayerSession;

// What keytick lends a module for the length of an open or reopen.
struct KeytickLayerHost {
  int doneFd;  // becomes readable once keytick is asked to stop
  // The guardian's record, now watched for layer; nullptr when no guardian runs.
  keytick::platform::HeldRecord* (*adoptGuardian)(keytick::platform::GuardedLayer layer);
  // Ends keytick with its one-line report of message, the terminal given back: for a thread of
  // the module's own whose work failed. Kept past the open, as such a thread may outlive it.
  void (*exitFatal)(const char* message);  // never returns
  // Wayland only: whether open may take KWin's fake input, which comes after EI in the order of
  // the ways; when false, a compositor that offers it (or is KWin) is kKeytickLayerLater.
  bool lateWays;
  // Wayland only: the process id of the compositor WAYLAND_DISPLAY names, 0 when unknown; a way
  // found on the session bus is skipped when its owner is plainly another compositor.
  int64_t compositor;
};

enum KeytickLayerOpened {
  kKeytickLayerStarted = 0,     // *session is set
  kKeytickLayerStopped = 1,     // doneFd became readable first
  kKeytickLayerGone = 2,        // reopen only: the server the record names is gone
  kKeytickLayerNotOffered = 3,  // Wayland only: the compositor offers no way of its own;
                                // failure() says so, for when GNOME's is not offered either
  kKeytickLayerFailed = 4,      // failure() says why
  kKeytickLayerLater = 5,       // Wayland only, without lateWays: see there
};

struct KeytickLayerModule {
  unsigned version;  // kKeytickLayerVersion
  // Connects to the server the environment names.
  KeytickLayerOpened (*open)(const KeytickLayerHost* host, KeytickLayerSession** session);
  // The same again, for the guardian, on the server the record names (its process id, 0: any)
  // and with the authorisation it keeps.
  KeytickLayerOpened (*reopen)(const KeytickLayerHost* host,
                               const keytick::platform::HeldRecord* record,
                               KeytickLayerSession** session);
  // KeyEvents::post and flush; a flush that returns false has lost the connection: failure()
  // says so. A post that failed is reported by the flush after it.
  void (*post)(KeytickLayerSession* session, int64_t code, bool down);
  bool (*flush)(KeytickLayerSession* session);
  // Sends the last events, waits at most a second for the server to confirm them, disconnects.
  void (*close)(KeytickLayerSession* session);
  // The one-line report of the last failure on the calling thread, valid until its next call.
  const char* (*failure)();
};

inline constexpr unsigned kKeytickLayerVersion = 4;

// The modules' entry points, looked up by these names.
const KeytickLayerModule* keytick_x11_module();
const KeytickLayerModule* keytick_wayland_module();
const KeytickLayerModule* keytick_ei_module();
}
