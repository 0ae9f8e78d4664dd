#include <ApplicationServices/ApplicationServices.h>

#include "platform/key_events.hpp"

namespace keytick::platform {
namespace {

// Every event is posted as it is made, so there is nothing to flush.
class QuartzKeyEvents final : public KeyEvents {
 public:
  void post(int64_t code, bool down) override {
    CGEventRef e = CGEventCreateKeyboardEvent(NULL, (CGKeyCode)code, down);
    // An event that cannot be made is dropped: the device has no error path.
    if (e == NULL) return;
    CGEventPost(kCGAnnotatedSessionEventTap, e);
    CFRelease(e);
  }

  void flush() override {}
};

}  // namespace

std::unique_ptr<KeyEvents> openKeyEvents() { return std::make_unique<QuartzKeyEvents>(); }

}  // namespace keytick::platform
