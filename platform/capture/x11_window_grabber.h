#pragma once
// The pictures of one X11 window, as the window server keeps them off screen (Composite): read
// through shared memory (MIT-SHM, else a plain image request), the pointer drawn in where it is
// over the window (XFixes), and converted to '420v' (NV12, BT.709 video range) at the size the
// caller asks for, scaled to fit with the aspect kept and the rest black (libswscale, only when the
// sizes differ).

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>

#include "platform/capture/window_capture.h"
#include "platform/capture/x11_image_reader.h"
#include "platform/video/pixel_buffer.h"

namespace platform::capture {

class X11WindowGrabber {
 public:
  // What a look at the window found. The server keeps no picture of a window that is not viewable
  // (unmapped, minimised, or inside a window that is), which says nothing of whether it still exists.
  enum class Look { shown, hidden, gone };

  // Redirects the window and names its picture when it is viewable; the display stays the caller's.
  // Nothing when the window or an extension it needs is missing; `error` then says which.
  static std::unique_ptr<X11WindowGrabber> open(::Display* display, ::Window window, CaptureError* error = nullptr);
  ~X11WindowGrabber();
  X11WindowGrabber(const X11WindowGrabber&) = delete;
  X11WindowGrabber& operator=(const X11WindowGrabber&) = delete;

  // Reads the window's current picture; false when there is none (the window is hidden or gone: look()
  // tells which).
  bool grab();
  // Draws the pointer into the picture read last, where it lies over the window.
  void drawCursor();
  // Converts the picture read last into the '420v' buffer, scaled to fit (its size is the output size).
  bool convert(video::PixelBuffer& out);
  // Writes the picture read last into a buffer of any capture format, 1:1 from the top left, cut or
  // padded black.
  bool convertUnscaled(video::PixelBuffer& out) const;
  // Names the window's picture anew (after it was mapped again or changed size) when it is viewable.
  Look refresh();
  // Whether a picture is named, as the last look found it.
  bool named() const { return pixmap_ != 0; }

  int width() const { return width_; }
  int height() const { return height_; }
  bool sharedMemory() const { return reader_.shared(); }

 private:
  struct Scaler;
  X11WindowGrabber(::Display* display, ::Window window);
  Look nameImage();
  void releaseImage();

  ::Display* display_;
  ::Window window_;
  Pixmap pixmap_ = 0;
  X11ImageReader reader_;  // the picture read last
  std::unique_ptr<Scaler> scaler_;
  int width_ = 0;
  int height_ = 0;
  int depth_ = 0;
  Visual* visual_ = nullptr;
  bool useShm_ = false;
};

}  // namespace platform::capture
