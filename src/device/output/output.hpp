#pragma once

#include <memory>
#include <vector>

#include "device/output/key/key.hpp"
#include "platform/scope.hpp"

namespace keytick::output {

// A device that holds keys.
class Output {
 public:
  virtual ~Output() = default;
  // The keys to be held from now on, possibly none.
  virtual void Press(const std::vector<key::Key>& keys) = 0;
  // Ends the device.
  virtual void Close() = 0;
};

// The device that the environment asks for: real key events when OUTPUT_KEYBOARD is "true",
// otherwise text lines on standard error, which end ctx when nobody reads them any longer. The
// key-event device connects and waits with ctx.
std::unique_ptr<Output> New(const platform::Scope& ctx);

// Starts the guardian of the keys when New will post key events through a layer whose server
// may keep them down after keytick ends. Before any thread starts (fatal when it cannot).
void GuardKeys();

}  // namespace keytick::output
