#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "device/input/input.hpp"
#include "platform/scope.hpp"

namespace keytick::input {

// A source that reads input and replaces each character through the YAML mapping of one-byte
// texts in the file at path, once (entries do not chain); Close forwards to input. The file is
// read as platform::readFile does (Cancelled when ctx ends meanwhile). Fatal when the file
// cannot be read ("open PATH: ...", "read PATH: ...") or for any fault of NewRemapFromReader.
// input is taken only when the source is built, so after a fatal error the caller still owns it.
std::unique_ptr<Input> NewRemapFromFile(std::unique_ptr<Input>&& input, const std::string& path,
                                        const platform::Scope& ctx = {});

// The same remap over the YAML in bytes. Fatal with the YAML reader's message, or "remap must
// be char:char"; no document, or a null root, maps nothing.
std::unique_ptr<Input> NewRemapFromReader(std::unique_ptr<Input>&& input, std::string_view bytes);

}  // namespace keytick::input
