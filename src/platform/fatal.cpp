#include "platform/fatal.hpp"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>

#include "platform/fd.hpp"

namespace keytick::platform {

void fatal(const std::string& message) { throw Fatal(message); }

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void fatalErrno(const std::string& call, const std::string& subject, int err) {
  fatal(call + " " + subject + ": " + errnoText(err));
}

void reportFatal(const std::string& message) {
  writeAll(STDERR_FILENO, "panic: " + message + "\n");
}

Cleanup::~Cleanup() {
  while (!steps_.empty()) {
    auto step = std::move(steps_.back());
    steps_.pop_back();
    try {
      step();
    } catch (...) {
    }
  }
}

void Cleanup::push(std::function<void()> step) { steps_.push_back(std::move(step)); }

void Cleanup::runAll(const Fatal* pending) {
  std::optional<Fatal> last;
  if (pending != nullptr) last = *pending;
  while (!steps_.empty()) {
    auto step = std::move(steps_.back());
    steps_.pop_back();
    try {
      step();
    } catch (const Fatal& failure) {
      last = failure;
    }
  }
  if (last) throw *last;
}

}  // namespace keytick::platform
