#include "main/main.hpp"

#include <csignal>

#include "platform/fatal.hpp"
#include "platform/interrupt.hpp"
#include "platform/log.hpp"
#include "platform/timer_slack.hpp"

int main() {
  using namespace keytick;
  // Writes to a closed pipe fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits it.
  platform::tightenTimerSlack();
  try {
    platform::Scope root;
    platform::InterruptBinding interrupt(root);
    std::string err = Main(root);
    if (!err.empty() && !root.done()) platform::fatal(err);
    platform::logLine("shutdown");
  } catch (const platform::Fatal& failure) {
    platform::reportFatal(failure.what());
    return 2;
  }
  return 0;
}
