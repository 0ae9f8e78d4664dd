// The Wayland layer's reference: keytick's key events through libwayland-client on the virtual
// keyboard, one key request for each event, then one wl_display_flush a tick. The keyboard gets
// the US keymap from libxkbcommon, as keytick's does. WAYLAND_DISPLAY names the compositor.
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "key_reference.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland_display.hpp"

namespace {

// wl_keyboard's keymap_format.xkb_v1.
constexpr uint32_t kKeymapXkbText = 1;

// The US keymap as text in a memory file, and its size with the terminating NUL.
int usKeymap(uint32_t* size) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap =
      context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  if (text == nullptr) throw std::runtime_error("cannot compile the US keymap");
  *size = static_cast<uint32_t>(std::strlen(text) + 1);
  int fd = memfd_create("keymap", MFD_CLOEXEC);
  bool written = fd >= 0 && write(fd, text, *size) == static_cast<ssize_t>(*size);
  std::free(text);
  if (!written) throw std::runtime_error("cannot write the keymap");
  return fd;
}

class VirtualKeyboard {
 public:
  VirtualKeyboard() {
    auto* seat = display_.bind<wl_seat>(&wl_seat_interface, 1);
    auto* manager = display_.bind<zwp_virtual_keyboard_manager_v1>(
        &zwp_virtual_keyboard_manager_v1_interface, 1);
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    uint32_t size = 0;
    int keymap = usKeymap(&size);
    zwp_virtual_keyboard_v1_keymap(keyboard_, kKeymapXkbText, keymap, size);
    close(keymap);
    display_.roundTrip();
  }

  void post(unsigned evdev, bool down, uint32_t ms) {
    zwp_virtual_keyboard_v1_key(keyboard_, ms, evdev, down ? 1 : 0);
  }

  void flush() { wl_display_flush(display_.get()); }

 private:
  keytick::bench::WaylandDisplay display_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  return keytick::bench::runKeyReference<VirtualKeyboard>(argc, argv);
}
