// The X11 layer's reference: keytick's key events through XTest on xcb, as the library is meant
// to be used: one FakeInput request for each event, then one xcb_flush a tick. DISPLAY names the
// server.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <stdexcept>

#include "key_reference.hpp"

namespace {

// X keycodes are evdev codes plus 8 on the servers keytick posts to.
constexpr unsigned kEvdevOffset = 8;

class X11 {
 public:
  X11() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) {
      xcb_disconnect(connection_);
      throw std::runtime_error("cannot open the display DISPLAY names");
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
      xcb_disconnect(connection_);
      throw std::runtime_error("the display has no XTEST extension");
    }
  }
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;
  ~X11() { xcb_disconnect(connection_); }

  void post(unsigned evdev, bool down, uint32_t) {
    xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                        static_cast<uint8_t>(evdev + kEvdevOffset), XCB_CURRENT_TIME, XCB_NONE, 0,
                        0, 0);
  }

  void flush() { xcb_flush(connection_); }

 private:
  xcb_connection_t* connection_;
};

}  // namespace

int main(int argc, char** argv) { return keytick::bench::runKeyReference<X11>(argc, argv); }
