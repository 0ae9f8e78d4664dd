#pragma once

#include <memory>
#include <string>

#include "device/input/input.hpp"
#include "platform/scope.hpp"

namespace keytick::input {

// A source that reads input and replaces each character through the YAML mapping of one-byte
// texts in the file at path, once (entries do not chain); Close forwards to input. The file is
// read as platform::readFile does (Cancelled when ctx ends meanwhile). Fatal when the file
// cannot be read, with the YAML reader's message, or "remap must be char:char". input is taken
// only when the source is built, so after a fatal error the caller still owns it.
std::unique_ptr<Input> NewRemapFromFile(std::unique_ptr<Input>&& input, const std::string& path,
                                        const platform::Scope& ctx = {});

}  // namespace keytick::input
