#pragma once
// The cursor the X server shows now, read through XFixes: the screen recorder draws it into
// window pictures and the cursor layer names it.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::x11 {

struct CursorImage {
  int x = 0, y = 0;        // the pointer's root position
  int xhot = 0, yhot = 0;  // the hot spot inside the image
  int width = 0, height = 0;
  // Premultiplied ARGB, row by row.
  std::vector<uint32_t> argb;
  unsigned long serial = 0;  // changes whenever the cursor image does
};

// Nothing when the server lacks XFixes or shows no cursor.
std::optional<CursorImage> currentCursorImage(Display* display);

}  // namespace platform::x11
