#pragma once

// Marks a function that runs at every tick. The compiler gathers such functions into one
// stretch of the program, so that a tick, waking on a cold core after its sleep, fetches a page
// or two of code instead of one for every file it passes through.
// KEYTICK_HOT_FLAT marks such a function that stays one of its own and draws into itself every
// call it makes, library code included: a tick's whole path, in one stretch.
#if defined(__GNUC__) || defined(__clang__)
#define KEYTICK_HOT [[gnu::hot]]
#define KEYTICK_HOT_FLAT [[gnu::hot, gnu::flatten, gnu::noinline]]
#else
#define KEYTICK_HOT
#define KEYTICK_HOT_FLAT
#endif
