/*
 * Gives callers a no-op they can call without checking the platform.
 */
#include "platform/timer_slack.hpp"

namespace keytick::platform {

void tightenTimerSlack() {}

}  // namespace keytick::platform
