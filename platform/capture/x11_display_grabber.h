#pragma once
// The pictures of a region of an X11 display: read from the root window through shared memory
// (MIT-SHM, else a plain image request) when nothing is left out; otherwise composed on the server
// from the top-level windows' own pictures (Composite) in stacking order without the left-out ones,
// over black, and read back once. The parts of a window's picture that a left-out window lay over
// when the picture was made count only once its application has painted them again. The pointer is
// drawn in on request (XFixes). A picture goes into a buffer of any capture format ('BGRA', 'RGhA',
// 'x420', '420v') 1:1 from the top left, cut at the buffer's edges or padded black.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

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
  // A viewable top-level window over the region (bottom to top), in root pixels.
  struct TopLevel {
    ::Window window = 0;
    XRectangle frame{};  // border included
    int border = 0;
    bool copyable = false;  // of the screen's depth
    bool left = false;      // left out of the picture
  };
  // A window's picture, where a left-out window lay over it when the picture was made: until its
  // application paints there, it may hold the left-out window's pixels.
  struct Unpainted {
    Damage damage = 0;
    XserverRegion stale = 0;
  };

  X11DisplayGrabber(::Display* display, const ContentFilter& filter);
  void makeImage();
  bool excluded(::Window topLevel) const;
  std::vector<TopLevel> topLevels() const;
  void watchNewWindows(const std::vector<TopLevel>& tops);
  void forget(const Unpainted& u);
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
  // The top-level windows met so far and still there, with their sizes then.
  std::map<::Window, std::pair<unsigned short, unsigned short>> seen_;
  std::map<::Window, Unpainted> unpainted_;  // those whose pictures may still show a left-out window
};

}  // namespace platform::capture
