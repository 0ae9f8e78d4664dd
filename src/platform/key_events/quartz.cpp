#include <ApplicationServices/ApplicationServices.h>

#include "platform/fatal.hpp"
#include "platform/key_events/key_events.hpp"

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

// Posting needs no connection that could stall, so there is nothing for ctx to wake.
std::unique_ptr<KeyEvents> openKeyEvents(const Scope&) {
  // Without the permission the system drops every event without a word.
  if (!CGPreflightPostEventAccess()) {
    fatal(
        "this process may not post key events; allow the program that runs keytick in System "
        "Settings, Privacy & Security, Accessibility");
  }
  return std::make_unique<QuartzKeyEvents>();
}

}  // namespace keytick::platform
