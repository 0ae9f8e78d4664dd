#include <sys/prctl.h>

#include "platform/timer_slack.hpp"

namespace keytick::platform {

void tightenTimerSlack() {
  // 1 ns: 0 would mean the default again.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace keytick::platform
