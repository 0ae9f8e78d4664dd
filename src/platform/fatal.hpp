#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace keytick::platform {

// The one error type of keytick: a failure that ends the process with "panic: " + what() and
// exit status 2. Only main and the entry of every other thread (startThread) catch it.
class Fatal : public std::runtime_error {
 public:
  explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void fatal(const std::string& message);

// fatal(call + " " + subject + ": " + the reason of errno), the reason in lower case as in
// "open /tmp/w.yaml: no such file or directory"; subject (a path) as text::plainOrQuoted
// writes it.
[[noreturn]] void fatalErrno(const std::string& call, const std::string& subject, int err);

// The system's text for err with its first letter in lower case.
std::string errnoText(int err);

// Writes "panic: " + message + newline to standard error in one write.
void reportFatal(const std::string& message);

// The report of any failure: a Fatal's message, "out of memory" for std::bad_alloc, the text
// of any other exception with its first letter in lower case.
std::string failureText(std::exception_ptr failure);

// A thread running body; fatal "pthread_create: reason" when it cannot start. Whatever body
// throws ends the process as exitFatal does, with the report of the failure.
std::thread startThread(std::function<void()> body);

}  // namespace keytick::platform
