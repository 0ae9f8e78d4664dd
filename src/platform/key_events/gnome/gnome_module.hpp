#pragma once

#include <cstddef>
#include <cstdint>

// The C interface between keytick and its GNOME module (keytick-gnome.so), which links
// libsystemd's sd-bus: the module is opened only when this layer is chosen, so that nothing
// else pays for that library. No exception and no C++ object crosses it: the module may carry
// a C++ runtime other than keytick's.
extern "C" {

struct KeytickGnomeSession;

// What keytick_gnome_open found.
enum KeytickGnomeOpened {
  kKeytickGnomeStarted = 0,     // a session runs
  kKeytickGnomeNotOffered = 1,  // no session bus, or nobody owns the remote-desktop name on it
  kKeytickGnomeStopped = 2,     // doneFd became readable first
  kKeytickGnomeRefused = 3,     // CreateSession or Start failed; error holds the D-Bus message
  // CreateSession or Start got no answer: whoever holds the name, or the bus, gave up on it
  // (went away without replying, say); error holds the D-Bus message.
  kKeytickGnomeUnanswered = 4,
};

// What a flush or a check found.
enum KeytickGnomeSent {
  kKeytickGnomeAll = 0,
  kKeytickGnomeDropped = 1,  // doneFd became readable while the bus did not read: connection gone
  kKeytickGnomeLost = 2,     // the bus, GNOME or the session went away
};

struct KeytickGnomeModule {
  unsigned version;  // kKeytickGnomeVersion
  // Connects to the user's session bus and starts a keyboard-only remote-desktop session,
  // waiting for the answers together with doneFd (a descriptor that becomes readable on a stop
  // request). The name's owner is taken for not offered when another(owner's process id,
  // compositor) says it is another compositor's (a compositor nested in a desktop shares its
  // bus); compositor is the Wayland compositor's process id, 0 when unknown. *session is set for
  // kKeytickGnomeStarted only; error (NUL-terminated, cut to errorSize) for kKeytickGnomeRefused
  // and kKeytickGnomeUnanswered only. Every call waits for its answer as long as it takes.
  KeytickGnomeOpened (*open)(int doneFd, int64_t compositor,
                             bool (*another)(int64_t owner, int64_t compositor),
                             KeytickGnomeSession** session, char* error, size_t errorSize);
  // Sends one key event (a Linux evdev code) of a key prepared, expecting no reply; what the
  // socket cannot take now waits in sd-bus until flush. A key not prepared posts nothing.
  void (*post)(KeytickGnomeSession* session, unsigned evdev, bool pressed);
  // Makes the messages of a key's press and release, once, so that posting them allocates
  // nothing.
  void (*prepare)(KeytickGnomeSession* session, unsigned evdev);
  // Writes whatever post left waiting, waiting for room together with doneFd.
  KeytickGnomeSent (*flush)(KeytickGnomeSession* session, int doneFd);
  // The connection's descriptor: readable when something arrived for check.
  int (*fd)(KeytickGnomeSession* session);
  // Takes what has arrived without waiting; kKeytickGnomeLost when it says the session ended.
  KeytickGnomeSent (*check)(KeytickGnomeSession* session);
  // Stops the session, waiting at most a second for GNOME's answer, and closes the connection.
  void (*close)(KeytickGnomeSession* session);
};

inline constexpr unsigned kKeytickGnomeVersion = 4;

// The module's one entry point, looked up by this name.
const KeytickGnomeModule* keytick_gnome_module();
}
