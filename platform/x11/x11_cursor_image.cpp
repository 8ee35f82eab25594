#include "platform/x11/x11_cursor_image.h"

#include <X11/extensions/Xfixes.h>

#include "platform/x11/x11_support.h"

namespace platform::x11 {

std::optional<CursorImage> currentCursorImage(Display* display) {
  int event = 0, error = 0;
  if (!askExtension(display, [&] { return XFixesQueryExtension(display, &event, &error) != 0; })) {
    return std::nullopt;
  }
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (cursor == nullptr) return std::nullopt;
  CursorImage out;
  out.x = cursor->x;
  out.y = cursor->y;
  out.xhot = cursor->xhot;
  out.yhot = cursor->yhot;
  out.width = cursor->width;
  out.height = cursor->height;
  out.serial = cursor->cursor_serial;
  const size_t n = static_cast<size_t>(cursor->width) * cursor->height;
  out.argb.resize(n);
  // Xlib hands each pixel in an unsigned long; the pixel is its low 32 bits.
  for (size_t i = 0; i < n; ++i) out.argb[i] = static_cast<uint32_t>(cursor->pixels[i]);
  XFree(cursor);
  return out;
}

}  // namespace platform::x11
