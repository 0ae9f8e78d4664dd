#pragma once

#include <string>
#include <utility>

#include "platform/fatal.hpp"

namespace keytick::test {

// The message of the platform::Fatal that call throws; "" when it returns.
template <typename Call>
std::string fatalText(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const platform::Fatal& failure) {
    return failure.what();
  }
  return "";
}

}  // namespace keytick::test
