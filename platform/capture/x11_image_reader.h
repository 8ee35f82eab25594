#pragma once
// A picture read from the X server into our memory, 32 bits a pixel (B, G, R, unused): through a
// shared memory segment (MIT-SHM) when the server can share one with us, else by plain image
// requests. The grabbers read their windows and regions through it.

#include <X11/Xlib.h>

#include <memory>

#include "platform/video/pixel_buffer.h"

namespace platform::capture {

class X11ImageReader {
 public:
  explicit X11ImageReader(::Display* display);
  ~X11ImageReader();
  X11ImageReader(const X11ImageReader&) = delete;
  X11ImageReader& operator=(const X11ImageReader&) = delete;

  // Sets up a shared segment for pictures of this size; false when the server cannot share one
  // (reads are then plain requests). Sets an error trap of its own.
  bool share(Visual* visual, int depth, int width, int height);
  // Reads the rectangle of `source` at (x, y): of the shared size, else width × height. Within the
  // caller's error trap; false when the request failed.
  bool read(::Drawable source, int x, int y, int width, int height);
  // Lets go of the picture and its segment; the caller syncs and traps. On a lost connection the
  // server is not told.
  void release();
  // Draws the pointer into the picture, whose top left lies at (originX, originY) on the root window.
  // Within the caller's error trap.
  void drawCursor(int originX, int originY);
  // The picture into a buffer of any capture format, 1:1 from the top left (see writeUnscaled).
  bool writeUnscaled(video::PixelBuffer& out) const;

  XImage* image() const { return image_; }
  bool shared() const { return shm_ != nullptr; }

 private:
  struct Shm;
  ::Display* display_;
  XImage* image_ = nullptr;
  std::unique_ptr<Shm> shm_;
};

}  // namespace platform::capture
