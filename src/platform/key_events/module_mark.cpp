// The mark of this build in the module it is linked into (module_mark.hpp). A note section
// goes into a PT_NOTE segment, where the loader finds it from the program headers alone; "R"
// keeps it from the linker's collection of unused sections, since nothing refers to it.
#include "platform/key_events/module_mark.hpp"

#include "build_mark.h"

#define KEYTICK_MARK_TEXT(x) #x
#define KEYTICK_MARK_NUMBER(x) KEYTICK_MARK_TEXT(x)

asm(".pushsection .note.keytick, \"aR\", @note\n"
    ".balign 4\n"
    ".long 2f - 1f\n"
    ".long 4f - 3f\n"
    ".long " KEYTICK_MARK_NUMBER(KEYTICK_MARK_NOTE_TYPE) "\n"
    "1: .asciz \"" KEYTICK_MARK_NOTE_NAME "\"\n"
    "2: .balign 4\n"
    "3: .ascii \"" KEYTICK_BUILD_MARK "\"\n"
    "4: .balign 4\n"
    ".popsection\n");
