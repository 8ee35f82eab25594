#include "platform/workspace/testing/typist.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace platform::workspace::testing {

Typist::Typist(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}

Typist::~Typist() {
  if (d_) XCloseDisplay(d_);
}

void Typist::send(unsigned keycode, bool press) {
  XTestFakeKeyEvent(d_, keycode, press ? True : False, CurrentTime);
  XSync(d_, False);
}

}  // namespace platform::workspace::testing
