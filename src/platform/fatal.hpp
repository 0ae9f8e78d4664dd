#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace keytick::platform {

// The one error type of keytick: a failure that ends the process with "panic: " + what() and
// exit status 2. Only main and the buffered source's listener thread catch it.
class Fatal : public std::runtime_error {
 public:
  explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void fatal(const std::string& message);

// fatal(call + " " + subject + ": " + the reason of errno), the reason in lower case as in
// "open /tmp/w.yaml: no such file or directory".
[[noreturn]] void fatalErrno(const std::string& call, const std::string& subject, int err);

// The system's text for err with its first letter in lower case.
std::string errnoText(int err);

// Writes "panic: " + message + newline to standard error in one write.
void reportFatal(const std::string& message);

// Clean-up steps of one function, run innermost first when the function ends, normally or
// through a Fatal. A failing step does not stop the others; the last failure is rethrown.
class Cleanup {
 public:
  Cleanup() = default;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // Runs whatever is still registered; failures are dropped, since a destructor cannot throw.
  ~Cleanup();

  void push(std::function<void()> step);

  // Runs body, then every registered step; rethrows the last Fatal of body and the steps.
  template <typename Body>
  auto guard(Body&& body) -> decltype(body()) {
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        runAll(nullptr);
        return;
      } else {
        auto result = body();
        runAll(nullptr);
        return result;
      }
    } catch (const Fatal& failure) {
      runAll(&failure);
    }
    throw std::logic_error("unreachable");
  }

 private:
  // Runs the steps; throws the last failure, which starts as *pending when given.
  void runAll(const Fatal* pending);

  std::vector<std::function<void()>> steps_;
};

}  // namespace keytick::platform
