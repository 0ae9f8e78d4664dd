#include "device/output/output.hpp"
#include "main/main.hpp"

#include <csignal>
#include <exception>

#include "platform/deadly_signals.hpp"
#include "platform/fatal.hpp"
#include "platform/interrupt.hpp"
#include "platform/log.hpp"
#include "platform/timer_slack.hpp"

int main() {
  using namespace keytick;
  // Writes to a closed pipe fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A file past its size limit fails with EFBIG, which the text device reports, instead of
  // killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // A signal keytick does not take gives the terminal back before it ends keytick.
  platform::handleDeadlySignals();
  // Before any thread starts, so that every thread inherits it.
  platform::tightenTimerSlack();
  try {
    // The guardian is forked first, while keytick has one thread.
    output::GuardKeys();
    platform::Scope root;
    platform::InterruptBinding interrupt(root);
    Main(root);
    // The line is the stop's one output: a file that cannot take it is a failure, as for a tick's.
    if (int err = platform::logLine("shutdown"); err != 0)
      platform::fatal("write /dev/stderr: " + platform::errnoText(err));
  } catch (...) {
    // Main's clean-up has run by now, whatever the failure.
    platform::reportFatal(platform::failureText(std::current_exception()));
    return 2;
  }
  return 0;
}
