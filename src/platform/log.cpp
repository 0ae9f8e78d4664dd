#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace keytick::platform {

std::string logPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

void logLine(const std::string& message) {
  std::string line = logPrefix(std::time(nullptr)) + message + "\n";
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace keytick::platform
