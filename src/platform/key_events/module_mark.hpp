#pragma once

// The mark of the keytick build a module belongs to: an ELF note of keytick's own, named
// "keytick", of type 1, whose descriptor is the build's KEYTICK_BUILD_MARK (build_mark.h: the
// version and a hash of the sources and of the way they were built), without a terminating
// zero. Every module built through CMake's keytick_module carries it (module_mark.cpp); the
// loader reads it from the file before loading it. Macros, since the note is written in
// assembly.
#define KEYTICK_MARK_NOTE_NAME "keytick"
#define KEYTICK_MARK_NOTE_TYPE 1
