#pragma once
// The pictures of a region of an X11 display: read from the root window through shared memory
// (MIT-SHM, else a plain image request) when nothing is left out; otherwise composed on the server
// from the top-level windows' own pictures (Composite) in stacking order without the left-out ones,
// over black, and read back once. The pointer is drawn in on request (XFixes). A picture goes into
// a buffer of any capture format ('BGRA', 'RGhA', 'x420', '420v') 1:1 from the top left, cut at the
// buffer's edges or padded black.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>

#include "platform/capture/window_capture.h"
#include "platform/capture/x11_image_reader.h"
#include "platform/video/pixel_buffer.h"

namespace platform::capture {

// Writes a picture of B, G, R and an unused byte per pixel into `out`, 1:1 from the top left;
// what lies outside the picture is black. False for a format it cannot write.
bool writeUnscaled(const uint8_t* bgrx, size_t bytesPerRow, int width, int height, video::PixelBuffer& out);

class X11DisplayGrabber {
 public:
  // The region is in root pixels and is cut to the screen. The display stays the caller's. Nothing
  // when the region is empty or an extension it needs is missing; `error` then says which.
  static std::unique_ptr<X11DisplayGrabber> open(::Display* display, const ContentFilter& filter, const Bounds& region,
                                                 CaptureError* error = nullptr);
  ~X11DisplayGrabber();
  X11DisplayGrabber(const X11DisplayGrabber&) = delete;
  X11DisplayGrabber& operator=(const X11DisplayGrabber&) = delete;

  bool grab();
  // Draws the pointer into the picture read last, where it lies over the region.
  void drawCursor();
  bool convert(video::PixelBuffer& out) const;

  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool composed() const { return compose_; }

 private:
  X11DisplayGrabber(::Display* display, const ContentFilter& filter);
  void makeImage();
  bool excluded(::Window topLevel) const;
  void compose();

  ::Display* display_;
  const ContentFilter filter_;
  ::Window root_ = 0;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  int depth_ = 0;
  bool compose_ = false;
  Pixmap canvas_ = 0;  // the composed picture, when windows are left out
  GC gc_ = nullptr;
  X11ImageReader reader_;  // the picture read last
};

}  // namespace platform::capture
