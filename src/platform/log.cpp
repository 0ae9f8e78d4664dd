#include "platform/log.hpp"

#include "platform/outlet.hpp"

namespace keytick::platform {

std::string logPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

int logLine(const std::string& message) {
  return writeReport(logPrefix(std::time(nullptr)) + message + "\n");
}

}  // namespace keytick::platform
