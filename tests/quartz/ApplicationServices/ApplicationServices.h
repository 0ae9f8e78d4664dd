// The few CoreGraphics and CoreFoundation declarations that key_events_quartz.cpp uses, with
// the types and values of Apple's documentation, so that a machine without the SDK can check
// that file's syntax and types. Nothing here is linked or run.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* CFTypeRef;
void CFRelease(CFTypeRef cf);

typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventSource* CGEventSourceRef;
typedef uint16_t CGKeyCode;

typedef uint32_t CGEventTapLocation;
enum {
  kCGHIDEventTap = 0,
  kCGSessionEventTap = 1,
  kCGAnnotatedSessionEventTap = 2,
};

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

// macOS 10.15 and later.
bool CGPreflightPostEventAccess(void);

#ifdef __cplusplus
}
#endif
