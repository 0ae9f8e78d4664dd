#include "platform/fatal.hpp"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/outlet.hpp"
#include "platform/suspend.hpp"
#include "text/quote.hpp"

namespace keytick::platform {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

void fatal(const std::string& message) { throw Fatal(message); }

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

void fatalErrno(const std::string& call, const std::string& subject, int err) {
  fatal(call + " " + text::plainOrQuoted(subject) + ": " + errnoText(err));
}

void reportFatal(const std::string& message) { writeReport("panic: " + message + "\n"); }

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const Fatal& f) {
    return f.what();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return lowerFirst(e.what());
  } catch (...) {
    return "unknown failure";
  }
}

std::thread startThread(std::function<void()> body) {
  try {
    return std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // The thread that started this one may be anywhere; its clean-up cannot run from here.
        exitFatal(failureText(std::current_exception()));
      }
    });
  } catch (const std::system_error& failure) {
    fatal("pthread_create: " + errnoText(failure.code().value()));
  }
}

}  // namespace keytick::platform
