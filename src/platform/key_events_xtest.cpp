#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <string>

#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/key_events.hpp"
#include "text/quote.hpp"

namespace keytick::platform {
namespace {

struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// X keycodes are Linux input event codes plus 8 on every server with the usual keyboard
// driver; the macOS codes name positions on a US keyboard, and so do these.
constexpr unsigned kEvdevOffset = 8;

struct Position {
  int64_t macCode;
  unsigned evdevCode;
};

// Every key of keytick's vocabulary; code 44 is the slash key, which stands for characters
// without a key of their own.
constexpr Position kPositions[] = {
    {0, 30},   // A
    {1, 31},   // S
    {2, 32},   // D
    {3, 33},   // F
    {4, 35},   // H
    {5, 34},   // G
    {6, 44},   // Z
    {7, 45},   // X
    {8, 46},   // C
    {9, 47},   // V
    {11, 48},  // B
    {12, 16},  // Q
    {13, 17},  // W
    {14, 18},  // E
    {15, 19},  // R
    {16, 21},  // Y
    {17, 20},  // T
    {18, 2},   // 1
    {19, 3},   // 2
    {20, 4},   // 3
    {21, 5},   // 4
    {22, 7},   // 6
    {23, 6},   // 5
    {25, 10},  // 9
    {26, 8},   // 7
    {28, 9},   // 8
    {29, 11},  // 0
    {31, 24},  // O
    {32, 22},  // U
    {34, 23},  // I
    {35, 25},  // P
    {37, 38},  // L
    {38, 36},  // J
    {40, 37},  // K
    {44, 53},  // slash
    {45, 49},  // N
    {46, 50},  // M
};

constexpr int64_t kHighestMacCode = 127;

// X keycode by macOS code; 0 where there is no key.
constexpr std::array<unsigned, kHighestMacCode + 1> buildKeycodes() {
  std::array<unsigned, kHighestMacCode + 1> keycodes{};
  for (const Position& p : kPositions) keycodes[p.macCode] = p.evdevCode + kEvdevOffset;
  return keycodes;
}

constexpr auto kKeycodes = buildKeycodes();

// Xlib's own report of a lost connection is several lines; keytick reports it in one.
int quietIOError(Display*) { return 0; }

class XTestKeyEvents final : public KeyEvents {
 public:
  XTestKeyEvents(DisplayPtr display, std::string quotedName)
      : display_(std::move(display)), quotedName_(std::move(quotedName)) {
    XSetIOErrorHandler(quietIOError);
    // Without it Xlib ends the process when the server goes away, with no clean-up: the
    // terminal would stay switched. Marked here, reported by the next flush.
    XSetIOErrorExitHandler(
        display_.get(),
        [](Display*, void* self) { static_cast<XTestKeyEvents*>(self)->lost_ = true; }, this);
  }

  ~XTestKeyEvents() override {
    // Closing a lost connection would only report the loss again.
    if (lost_) (void)display_.release();
  }

  void post(int64_t code, bool down) override {
    if (lost_ || code < 0 || code > kHighestMacCode || kKeycodes[code] == 0) return;
    XTestFakeKeyEvent(display_.get(), kKeycodes[code], down ? True : False, CurrentTime);
  }

  // One write for all events of a tick; Xlib sends nothing before it unless its buffer fills.
  // Fatal, once, when the connection to the server is found lost.
  void flush() override {
    if (lost_) return;
    XFlush(display_.get());
    if (lost_) fatal("lost the connection to display " + quotedName_);
  }

 private:
  DisplayPtr display_;
  std::string quotedName_;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<KeyEvents> openKeyEvents() {
  auto name = envLookup("DISPLAY");
  if (!name) fatal("cannot open display: DISPLAY is not set");
  std::string quoted = text::quote(*name);
  DisplayPtr display(XOpenDisplay(name->c_str()));
  if (!display) fatal("cannot open display " + quoted);
  int eventBase, errorBase, major, minor;
  if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) {
    fatal("display " + quoted + " has no XTEST extension");
  }
  return std::make_unique<XTestKeyEvents>(std::move(display), quoted);
}

}  // namespace keytick::platform
