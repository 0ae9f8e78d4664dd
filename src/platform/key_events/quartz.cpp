#include <ApplicationServices/ApplicationServices.h>

#include "platform/fatal.hpp"
#include "platform/key_events/guardian.hpp"
#include "platform/key_events/key_events.hpp"

namespace keytick::platform {
namespace {

// Every event is posted as it is made, so there is nothing to flush. The system keeps the keys
// that a process posted down after it is gone, so the guardian's record learns of each event;
// a key-up counts once it is posted, as posting hands the event over before it returns.
class QuartzKeyEvents final : public KeyEvents {
 public:
  void post(int64_t code, bool down) override {
    if (record_) record_->posting(code, down);
    CGEventRef e = CGEventCreateKeyboardEvent(NULL, (CGKeyCode)code, down);
    // An event that cannot be made is dropped: the device has no error path.
    if (e == NULL) return;
    CGEventPost(kCGAnnotatedSessionEventTap, e);
    CFRelease(e);
    if (record_ && !down) record_->confirmed(code);
  }

  void flush() override {}

 private:
  HeldRecord* record_ = adoptGuardian(GuardedLayer::Quartz);  // nullptr without a guardian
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

bool layerMayKeepKeys() { return true; }

// The session's window server has no stand-in that could take its place.
std::unique_ptr<KeyEvents> reopenKeyEvents(const HeldRecord& record, const Scope& ctx) {
  if (record.layer() != GuardedLayer::Quartz) return nullptr;
  return openKeyEvents(ctx);
}

}  // namespace keytick::platform
