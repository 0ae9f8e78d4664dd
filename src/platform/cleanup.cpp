#include "platform/cleanup.hpp"

namespace keytick::platform {

Cleanup::~Cleanup() {
  // Every step still runs; the failure is dropped, since a destructor cannot throw.
  try {
    runAll(nullptr);
  } catch (...) {
  }
}

void Cleanup::push(std::function<void()> step) { steps_.push_back(std::move(step)); }

void Cleanup::runAll(std::exception_ptr pending) {
  std::exception_ptr last = std::move(pending);
  while (!steps_.empty()) {
    auto step = std::move(steps_.back());
    steps_.pop_back();
    try {
      step();
    } catch (...) {
      last = std::current_exception();
    }
  }
  if (last) std::rethrow_exception(last);
}

}  // namespace keytick::platform
