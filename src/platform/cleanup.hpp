#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace keytick::platform {

// Clean-up steps of one function, run innermost first when the function ends, normally or
// through an exception. A failing step does not stop the others; the last failure is rethrown.
class Cleanup {
 public:
  Cleanup() = default;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // Runs whatever is still registered; failures are dropped, since a destructor cannot throw.
  ~Cleanup();

  void push(std::function<void()> step);

  // Runs body, then every registered step; rethrows the last failure of body and the steps.
  template <typename Body>
  auto guard(Body&& body) -> decltype(body()) {
    std::exception_ptr failure;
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
    } catch (...) {
      failure = std::current_exception();
    }
    runAll(failure);
    throw std::logic_error("unreachable");
  }

 private:
  // Runs the steps; throws the last failure, which starts as pending when given.
  void runAll(std::exception_ptr pending);

  std::vector<std::function<void()>> steps_;
};

}  // namespace keytick::platform
