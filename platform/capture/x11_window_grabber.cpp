#include "platform/capture/x11_window_grabber.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

#include "platform/video/nv12_conversion.h"
#include "platform/x11/x11_support.h"

namespace platform::capture {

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

X11WindowGrabber::X11WindowGrabber(::Display* display, ::Window window)
    : display_(display), window_(window), reader_(display) {}

std::unique_ptr<X11WindowGrabber> X11WindowGrabber::open(::Display* display, ::Window window, CaptureError* error) {
  const auto fail = [&](const char* what, int64_t code) -> std::unique_ptr<X11WindowGrabber> {
    if (error) *error = failure(what, code);
    return nullptr;
  };
  int event = 0, err = 0, major = 0, minor = 0;
  if (!x11::askExtension(display, [&] { return XCompositeQueryExtension(display, &event, &err) != 0; })) {
    return fail("no Composite extension", kErrorNotCapturable);
  }
  XCompositeQueryVersion(display, &major, &minor);
  if (major == 0 && minor < 2) return fail("Composite too old", kErrorNotCapturable);
  if (!x11::askExtension(display, [&] { return XFixesQueryExtension(display, &event, &err) != 0; })) {
    return fail("no XFixes extension", kErrorNotCapturable);
  }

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
  g->useShm_ = x11::askExtension(display, [&] { return XShmQueryExtension(display) != 0; });
  // A window hidden at the start has its picture named once it is shown.
  if (g->nameImage() == Look::gone) return fail("window not found", kErrorWindowGone);
  return g;
}

X11WindowGrabber::~X11WindowGrabber() {
  x11::XErrorTrap trap(display_);
  releaseImage();
  XCompositeUnredirectWindow(display_, window_, CompositeRedirectAutomatic);
}

void X11WindowGrabber::releaseImage() {
  reader_.release();
  if (pixmap_) XFreePixmap(display_, pixmap_);
  pixmap_ = 0;
  XSync(display_, False);
}

X11WindowGrabber::Look X11WindowGrabber::nameImage() {
  {
    x11::XErrorTrap trap(display_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window_, &attributes) || trap.caught()) return Look::gone;
    width_ = std::max(1, attributes.width);
    height_ = std::max(1, attributes.height);
    if (attributes.map_state != IsViewable) return Look::hidden;
    pixmap_ = XCompositeNameWindowPixmap(display_, window_);
    XSync(display_, False);
    if (trap.caught()) {
      // Hidden again (or destroyed) since the look: the next look tells which.
      pixmap_ = 0;
      return Look::hidden;
    }
  }
  // Once the server could not share memory, it is not asked again.
  if (useShm_) useShm_ = reader_.share(visual_, depth_, width_, height_);
  return Look::shown;
}

X11WindowGrabber::Look X11WindowGrabber::refresh() {
  if (pixmap_) releaseImage();
  return nameImage();
}

bool X11WindowGrabber::grab() {
  if (!pixmap_) return false;
  x11::XErrorTrap trap(display_);
  return reader_.read(pixmap_, 0, 0, width_, height_) && !trap.caught();
}

void X11WindowGrabber::drawCursor() {
  x11::XErrorTrap trap(display_);
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &rootX, &rootY, &child)) return;
  reader_.drawCursor(rootX, rootY);
}

bool X11WindowGrabber::convert(video::PixelBuffer& out) {
  const XImage* image = reader_.image();
  if (image == nullptr || image->bits_per_pixel != 32 || out.format() != video::PixelFormat::k420v) return false;
  const int srcW = image->width, srcH = image->height;
  int dw = 0, dh = 0;
  fitInside(srcW, srcH, out.width(), out.height(), dw, dh);
  if (dw == srcW && dh == srcH && dw == out.width() && dh == out.height() && image->byte_order == LSBFirst) {
    // Same size: no scaler, only the colour conversion.
    video::convertBGRXToNV12(reinterpret_cast<const uint8_t*>(image->data), static_cast<size_t>(image->bytes_per_line),
                             srcW, srcH, out.planeData(0), out.plane(0).bytesPerRow, out.planeData(1),
                             out.plane(1).bytesPerRow);
    return true;
  }
  if (!scaler_ || scaler_->srcW != srcW || scaler_->srcH != srcH || scaler_->dstW != dw || scaler_->dstH != dh) {
    scaler_ = std::make_unique<Scaler>();
    // B, G, R and an unused byte in memory on this little-endian machine.
    const AVPixelFormat source = image->byte_order == LSBFirst ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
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
  const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(image->data), nullptr, nullptr, nullptr};
  const int srcStride[4] = {image->bytes_per_line, 0, 0, 0};
  uint8_t* dst[4] = {y + static_cast<size_t>(oy) * yPlane.bytesPerRow + ox,
                     uv + static_cast<size_t>(oy / 2) * uvPlane.bytesPerRow + ox, nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(yPlane.bytesPerRow), static_cast<int>(uvPlane.bytesPerRow), 0, 0};
  return sws_scale(scaler_->context, src, srcStride, 0, srcH, dst, dstStride) > 0;
}

bool X11WindowGrabber::convertUnscaled(video::PixelBuffer& out) const {
  return reader_.writeUnscaled(out);
}

}  // namespace platform::capture
