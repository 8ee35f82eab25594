#include "platform/capture/x11_window_grabber.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

#include "platform/capture/x11_display_grabber.h"
#include "platform/video/nv12_conversion.h"
#include "platform/x11/x11_cursor_image.h"
#include "platform/x11/x11_support.h"

namespace platform::capture {

struct X11WindowGrabber::Shm {
  XShmSegmentInfo info{};
  bool attached = false;
};

struct X11WindowGrabber::Scaler {
  SwsContext* context = nullptr;
  int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
  ~Scaler() {
    if (context) sws_freeContext(context);
  }
};

namespace {
CaptureError failure(const char* what, int64_t code) {
  return CaptureError{what, kCaptureErrorDomain, code};
}

// Largest even size of at least 2 inside the box, with the source's aspect.
void fitInside(int srcW, int srcH, int boxW, int boxH, int& w, int& h) {
  const double s = std::min(static_cast<double>(boxW) / srcW, static_cast<double>(boxH) / srcH);
  w = std::max(2, static_cast<int>(srcW * s) & ~1);
  h = std::max(2, static_cast<int>(srcH * s) & ~1);
  w = std::min(w, boxW & ~1);
  h = std::min(h, boxH & ~1);
}
}  // namespace

X11WindowGrabber::X11WindowGrabber(::Display* display, ::Window window) : display_(display), window_(window) {}

std::unique_ptr<X11WindowGrabber> X11WindowGrabber::open(::Display* display, ::Window window, CaptureError* error) {
  const auto fail = [&](const char* what, int64_t code) -> std::unique_ptr<X11WindowGrabber> {
    if (error) *error = failure(what, code);
    return nullptr;
  };
  int event = 0, err = 0, major = 0, minor = 0;
  if (!XCompositeQueryExtension(display, &event, &err)) return fail("no Composite extension", kErrorNotCapturable);
  XCompositeQueryVersion(display, &major, &minor);
  if (major == 0 && minor < 2) return fail("Composite too old", kErrorNotCapturable);
  if (!XFixesQueryExtension(display, &event, &err)) return fail("no XFixes extension", kErrorNotCapturable);

  std::unique_ptr<X11WindowGrabber> g(new X11WindowGrabber(display, window));
  XWindowAttributes attributes{};
  {
    x11::XErrorTrap trap(display);
    if (!XGetWindowAttributes(display, window, &attributes) || trap.caught()) {
      return fail("window not found", kErrorWindowGone);
    }
    XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
    XSync(display, False);
    if (trap.caught()) return fail("window not redirected", kErrorNotCapturable);
  }
  if (attributes.depth != 24 && attributes.depth != 32) return fail("window depth not supported", kErrorNotCapturable);
  g->visual_ = attributes.visual;
  g->depth_ = attributes.depth;
  g->useShm_ = XShmQueryExtension(display);
  if (!g->nameImage()) return fail("window picture not named", kErrorWindowGone);
  return g;
}

X11WindowGrabber::~X11WindowGrabber() {
  x11::XErrorTrap trap(display_);
  releaseImage();
  XCompositeUnredirectWindow(display_, window_, CompositeRedirectAutomatic);
}

void X11WindowGrabber::releaseImage() {
  if (shm_) {
    if (shm_->attached) XShmDetach(display_, &shm_->info);
    if (image_) XDestroyImage(image_);  // does not free the shared segment
    image_ = nullptr;
    if (shm_->info.shmaddr) shmdt(shm_->info.shmaddr);
    shm_.reset();
  } else if (image_) {
    XDestroyImage(image_);
    image_ = nullptr;
  }
  if (pixmap_) XFreePixmap(display_, pixmap_);
  pixmap_ = 0;
  XSync(display_, False);
}

bool X11WindowGrabber::nameImage() {
  x11::XErrorTrap trap(display_);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window_, &attributes) || trap.caught()) return false;
  width_ = std::max(1, attributes.width);
  height_ = std::max(1, attributes.height);
  pixmap_ = XCompositeNameWindowPixmap(display_, window_);
  XSync(display_, False);
  if (trap.caught()) {
    pixmap_ = 0;
    return false;
  }
  if (!useShm_) return true;
  auto shm = std::make_unique<Shm>();
  XImage* image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm->info,
                                  static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  if (image == nullptr) {
    useShm_ = false;
    return true;
  }
  shm->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (shm->info.shmid < 0) {
    XDestroyImage(image);
    useShm_ = false;
    return true;
  }
  shm->info.shmaddr = image->data = static_cast<char*>(shmat(shm->info.shmid, nullptr, 0));
  shm->info.readOnly = False;
  shm->attached = XShmAttach(display_, &shm->info) != 0;
  XSync(display_, False);
  shmctl(shm->info.shmid, IPC_RMID, nullptr);  // goes once both sides let go
  if (!shm->attached || trap.caught()) {
    // A server on another machine cannot share memory with us: plain image requests then.
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm->info.shmaddr);
    useShm_ = false;
    trap.clear();
    return true;
  }
  image_ = image;
  shm_ = std::move(shm);
  return true;
}

bool X11WindowGrabber::refresh() {
  releaseImage();
  return nameImage();
}

bool X11WindowGrabber::grab() {
  if (!pixmap_) return false;
  x11::XErrorTrap trap(display_);
  if (shm_) {
    if (!XShmGetImage(display_, pixmap_, image_, 0, 0, AllPlanes)) return false;
    XSync(display_, False);
    return !trap.caught();
  }
  if (image_) XDestroyImage(image_);
  image_ = XGetImage(display_, pixmap_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), AllPlanes,
                     ZPixmap);
  return image_ != nullptr && !trap.caught();
}

void X11WindowGrabber::drawCursor() {
  if (image_ == nullptr || image_->bits_per_pixel != 32) return;
  x11::XErrorTrap trap(display_);
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &rootX, &rootY, &child)) return;
  const auto cursor = x11::currentCursorImage(display_);
  if (!cursor) return;
  const int left = cursor->x - cursor->xhot - rootX;
  const int top = cursor->y - cursor->yhot - rootY;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= image_->height) continue;
    auto* row = reinterpret_cast<uint8_t*>(image_->data) + static_cast<size_t>(y) * image_->bytes_per_line;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= image_->width) continue;
      // Premultiplied ARGB.
      const uint32_t argb = cursor->argb[static_cast<size_t>(cy) * cursor->width + cx];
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

bool X11WindowGrabber::convert(video::PixelBuffer& out) {
  if (image_ == nullptr || image_->bits_per_pixel != 32 || out.format() != video::PixelFormat::k420v) return false;
  const int srcW = image_->width, srcH = image_->height;
  int dw = 0, dh = 0;
  fitInside(srcW, srcH, out.width(), out.height(), dw, dh);
  if (dw == srcW && dh == srcH && dw == out.width() && dh == out.height() && image_->byte_order == LSBFirst) {
    // Same size: no scaler, only the colour conversion.
    video::convertBGRXToNV12(reinterpret_cast<const uint8_t*>(image_->data), static_cast<size_t>(image_->bytes_per_line),
                             srcW, srcH, out.planeData(0), out.plane(0).bytesPerRow, out.planeData(1),
                             out.plane(1).bytesPerRow);
    return true;
  }
  if (!scaler_ || scaler_->srcW != srcW || scaler_->srcH != srcH || scaler_->dstW != dw || scaler_->dstH != dh) {
    scaler_ = std::make_unique<Scaler>();
    // B, G, R and an unused byte in memory on this little-endian machine.
    const AVPixelFormat source = image_->byte_order == LSBFirst ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
    scaler_->context =
        sws_getContext(srcW, srcH, source, dw, dh, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_->context == nullptr) {
      scaler_.reset();
      return false;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler_->context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    scaler_->srcW = srcW;
    scaler_->srcH = srcH;
    scaler_->dstW = dw;
    scaler_->dstH = dh;
  }
  const auto& yPlane = out.plane(0);
  const auto& uvPlane = out.plane(1);
  uint8_t* y = out.planeData(0);
  uint8_t* uv = out.planeData(1);
  if (dw != out.width() || dh != out.height()) {
    // Black bars around a picture whose aspect differs from the buffer's.
    std::memset(y, 16, yPlane.bytesPerRow * static_cast<size_t>(yPlane.height));
    std::memset(uv, 128, uvPlane.bytesPerRow * static_cast<size_t>(uvPlane.height));
  }
  const int ox = ((out.width() - dw) / 2) & ~1;
  const int oy = ((out.height() - dh) / 2) & ~1;
  const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(image_->data), nullptr, nullptr, nullptr};
  const int srcStride[4] = {image_->bytes_per_line, 0, 0, 0};
  uint8_t* dst[4] = {y + static_cast<size_t>(oy) * yPlane.bytesPerRow + ox,
                     uv + static_cast<size_t>(oy / 2) * uvPlane.bytesPerRow + ox, nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(yPlane.bytesPerRow), static_cast<int>(uvPlane.bytesPerRow), 0, 0};
  return sws_scale(scaler_->context, src, srcStride, 0, srcH, dst, dstStride) > 0;
}

bool X11WindowGrabber::convertUnscaled(video::PixelBuffer& out) const {
  if (image_ == nullptr || image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst) return false;
  return writeUnscaled(reinterpret_cast<const uint8_t*>(image_->data), static_cast<size_t>(image_->bytes_per_line),
                       image_->width, image_->height, out);
}

}  // namespace platform::capture
