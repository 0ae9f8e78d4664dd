#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace keytick::platform {

// The Linux input event code of the key at the position that a macOS virtual key code names on
// a US keyboard; 0 for codes outside keytick's vocabulary. The X11 and Wayland layers share it
// (an X keycode is this code plus 8 on servers with the usual keyboard driver).
unsigned evdevCode(int64_t macCode);

// The number of keys in keytick's vocabulary: a tick posts at most this many key-ups and as many
// key-downs.
inline constexpr size_t kVocabularyKeys = 37;

// The Linux input event codes of the whole vocabulary, for a layer that prepares each key's
// events before the first tick.
std::array<unsigned, kVocabularyKeys> vocabularyEvdevCodes();

}  // namespace keytick::platform
