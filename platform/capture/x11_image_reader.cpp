#include "platform/capture/x11_image_reader.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>

#include "platform/capture/x11_display_grabber.h"
#include "platform/x11/x11_cursor_image.h"
#include "platform/x11/x11_support.h"

namespace platform::capture {

struct X11ImageReader::Shm {
  XShmSegmentInfo info{};
  bool attached = false;
};

X11ImageReader::X11ImageReader(::Display* display) : display_(display) {}

X11ImageReader::~X11ImageReader() {
  release();
}

bool X11ImageReader::share(Visual* visual, int depth, int width, int height) {
  auto shm = std::make_unique<Shm>();
  XImage* image = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm->info,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (image == nullptr) return false;
  shm->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (shm->info.shmid < 0) {
    XDestroyImage(image);
    return false;
  }
  shm->info.shmaddr = image->data = static_cast<char*>(shmat(shm->info.shmid, nullptr, 0));
  shm->info.readOnly = False;
  // Fresh memory is slow at its first touch: the segment's pages are made now, not at the first picture.
  if (shm->info.shmaddr != reinterpret_cast<char*>(-1)) {
    std::memset(shm->info.shmaddr, 0, static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height));
  }
  x11::XErrorTrap trap(display_);
  shm->attached = XShmAttach(display_, &shm->info) != 0;
  XSync(display_, False);
  shmctl(shm->info.shmid, IPC_RMID, nullptr);  // goes once both sides let go
  if (!shm->attached || trap.caught()) {
    // A server on another machine cannot share memory with us: plain image requests then.
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm->info.shmaddr);
    return false;
  }
  release();
  image_ = image;
  shm_ = std::move(shm);
  return true;
}

bool X11ImageReader::read(::Drawable source, int x, int y, int width, int height) {
  if (shm_) {
    if (!XShmGetImage(display_, source, image_, x, y, AllPlanes)) return false;
  } else {
    if (image_) XDestroyImage(image_);
    image_ = XGetImage(display_, source, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                       ZPixmap);
    if (image_ == nullptr) return false;
  }
  XSync(display_, False);
  return true;
}

void X11ImageReader::release() {
  if (shm_) {
    if (shm_->attached && !x11::connectionLost(display_)) XShmDetach(display_, &shm_->info);
    if (image_) XDestroyImage(image_);  // does not free the shared segment
    if (shm_->info.shmaddr) shmdt(shm_->info.shmaddr);
    shm_.reset();
  } else if (image_) {
    XDestroyImage(image_);
  }
  image_ = nullptr;
}

void X11ImageReader::drawCursor(int originX, int originY) {
  if (image_ == nullptr || image_->bits_per_pixel != 32) return;
  const auto cursor = x11::currentCursorImage(display_);
  if (!cursor) return;
  const int left = cursor->x - cursor->xhot - originX;
  const int top = cursor->y - cursor->yhot - originY;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= image_->height) continue;
    auto* row = reinterpret_cast<uint8_t*>(image_->data) + static_cast<size_t>(y) * image_->bytes_per_line;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= image_->width) continue;
      const uint32_t argb = cursor->argb[static_cast<size_t>(cy) * cursor->width + cx];  // premultiplied
      const uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      const uint32_t keep = 255 - a;
      p[0] = static_cast<uint8_t>((argb & 0xff) + p[0] * keep / 255);
      p[1] = static_cast<uint8_t>(((argb >> 8) & 0xff) + p[1] * keep / 255);
      p[2] = static_cast<uint8_t>(((argb >> 16) & 0xff) + p[2] * keep / 255);
    }
  }
}

bool X11ImageReader::writeUnscaled(video::PixelBuffer& out) const {
  if (image_ == nullptr || image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst) return false;
  return platform::capture::writeUnscaled(reinterpret_cast<const uint8_t*>(image_->data),
                                          static_cast<size_t>(image_->bytes_per_line), image_->width, image_->height,
                                          out);
}

}  // namespace platform::capture
