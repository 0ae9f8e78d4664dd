// The KDE layer's reference: keytick's key events through libwayland-client on KWin's fake
// input, one keyboard_key request for each event, then one wl_display_flush a tick. KWin takes
// them only from a program that a desktop entry names, as it does keytick's. WAYLAND_DISPLAY
// names the compositor.
#include "fake-input-client-protocol.h"
#include "key_reference.hpp"
#include "wayland_display.hpp"

namespace {

// keyboard_key came with version 4.
constexpr uint32_t kKeyboardKeyVersion = 4;

class FakeInput {
 public:
  FakeInput()
      : input_(display_.bind<org_kde_kwin_fake_input>(&org_kde_kwin_fake_input_interface,
                                                      kKeyboardKeyVersion)) {
    org_kde_kwin_fake_input_authenticate(input_, "keytick reference", "benchmark");
    display_.roundTrip();
  }

  void post(unsigned evdev, bool down, uint32_t) {
    org_kde_kwin_fake_input_keyboard_key(input_, evdev, down ? 1 : 0);
  }

  void flush() { wl_display_flush(display_.get()); }

 private:
  keytick::bench::WaylandDisplay display_;
  org_kde_kwin_fake_input* input_;
};

}  // namespace

int main(int argc, char** argv) { return keytick::bench::runKeyReference<FakeInput>(argc, argv); }
