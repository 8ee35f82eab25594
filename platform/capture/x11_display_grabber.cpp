#include "platform/capture/x11_display_grabber.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/video/nv12_conversion.h"
#include "platform/video/rgha_conversion.h"
#include "platform/x11/x11_support.h"

namespace platform::capture {

namespace {

CaptureError failure(const char* what, int64_t code) {
  return CaptureError{what, kCaptureErrorDomain, code};
}

constexpr uint16_t kHalfOne = 0x3C00;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xff);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// BT.709 video range at 10 bits in fixed point (16 fraction bits): Y from one pixel's R, G, B; Cb
// and Cr from the sums of a 2×2 block's R, G, B (0 to 1020).
struct YCbCrTables {
  std::array<int32_t, 256> yr{}, yg{}, yb{};
  std::array<int32_t, 1021> cbr{}, cbg{}, cbb{}, crr{}, crg{}, crb{};
  YCbCrTables() {
    const auto fixed = [](double v) { return static_cast<int32_t>(std::lround(v * 65536)); };
    for (int v = 0; v < 256; ++v) {
      const double c = v / 255.0;
      yr[v] = fixed(876 * 0.2126 * c);
      yg[v] = fixed(876 * 0.7152 * c);
      yb[v] = fixed(876 * 0.0722 * c);
    }
    const double kb = 896 / 1.8556, kr = 896 / 1.5748;
    for (int v = 0; v < 1021; ++v) {
      const double c = v / (4 * 255.0);
      cbr[v] = fixed(-kb * 0.2126 * c);
      cbg[v] = fixed(-kb * 0.7152 * c);
      cbb[v] = fixed(kb * (1 - 0.0722) * c);
      crr[v] = fixed(kr * (1 - 0.2126) * c);
      crg[v] = fixed(-kr * 0.7152 * c);
      crb[v] = fixed(-kr * 0.0722 * c);
    }
  }
};

uint16_t sample10(int32_t base, int32_t fixedSum, int lo, int hi) {
  const int v = std::clamp(base + ((fixedSum + 32768) >> 16), lo, hi);
  return static_cast<uint16_t>(v << 6);
}

}  // namespace

bool writeUnscaled(const uint8_t* bgrx, size_t bytesPerRow, int width, int height, video::PixelBuffer& out) {
  const int w = std::min(width, out.width());
  const int h = std::min(height, out.height());
  switch (out.format()) {
    case video::PixelFormat::kBGRA: {
      for (int y = 0; y < out.height(); ++y) {
        auto row = out.row(0, y);
        std::fill(row.begin(), row.end(), uint8_t{0});
        for (size_t i = 3; i < row.size(); i += 4) row[i] = 255;
        if (y >= h) continue;
        const uint8_t* src = bgrx + static_cast<size_t>(y) * bytesPerRow;
        for (int x = 0; x < w; ++x) {
          std::memcpy(&row[static_cast<size_t>(x) * 4], src + static_cast<size_t>(x) * 4, 3);
        }
      }
      return true;
    }
    case video::PixelFormat::kRGhA: {
      for (int y = 0; y < out.height(); ++y) {
        auto row = out.row(0, y);
        const int from = y < h ? w : 0;
        if (from > 0) video::convertBGRXRowToRGhA(bgrx + static_cast<size_t>(y) * bytesPerRow, w, row.data());
        for (int x = from; x < out.width(); ++x) {
          uint8_t* p = &row[static_cast<size_t>(x) * 8];
          put16(p, 0);
          put16(p + 2, 0);
          put16(p + 4, 0);
          put16(p + 6, kHalfOne);
        }
      }
      return true;
    }
    case video::PixelFormat::kx420: {
      static const YCbCrTables t;
      static const uint8_t black[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      // A pixel outside the picture is black.
      const auto at = [&](int x, int y) -> const uint8_t* {
        return (x < w && y < h) ? bgrx + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * 4 : black;
      };
      for (int y = 0; y < out.height(); ++y) {
        uint8_t* row = out.row(0, y).data();
        for (int x = 0; x < out.width(); ++x) {
          const uint8_t* p = at(x, y);
          put16(row + static_cast<size_t>(x) * 2, sample10(64, t.yr[p[2]] + t.yg[p[1]] + t.yb[p[0]], 64, 940));
        }
      }
      for (int cy = 0; cy < out.height() / 2; ++cy) {
        uint8_t* row = out.row(1, cy).data();
        for (int cx = 0; cx < out.width() / 2; ++cx) {
          const uint8_t* a = at(cx * 2, cy * 2);
          const uint8_t* b = at(cx * 2 + 1, cy * 2);
          const uint8_t* c = at(cx * 2, cy * 2 + 1);
          const uint8_t* d = at(cx * 2 + 1, cy * 2 + 1);
          const int r = a[2] + b[2] + c[2] + d[2], g = a[1] + b[1] + c[1] + d[1], bl = a[0] + b[0] + c[0] + d[0];
          put16(row + static_cast<size_t>(cx) * 4, sample10(512, t.cbr[r] + t.cbg[g] + t.cbb[bl], 64, 960));
          put16(row + static_cast<size_t>(cx) * 4 + 2, sample10(512, t.crr[r] + t.crg[g] + t.crb[bl], 64, 960));
        }
      }
      return true;
    }
    case video::PixelFormat::k420v: {
      // Whole even-sized rows through the NV12 conversion, then black where the picture ends.
      auto& yPlane = out.plane(0);
      auto& uvPlane = out.plane(1);
      std::memset(out.planeData(0), 16, yPlane.bytesPerRow * static_cast<size_t>(yPlane.height));
      std::memset(out.planeData(1), 128, uvPlane.bytesPerRow * static_cast<size_t>(uvPlane.height));
      const int ew = w & ~1, eh = h & ~1;
      if (ew < 2 || eh < 2) return true;
      std::vector<uint8_t> scratch(static_cast<size_t>(ew) * 4 * static_cast<size_t>(eh));
      for (int y = 0; y < eh; ++y) {
        std::memcpy(&scratch[static_cast<size_t>(y) * ew * 4], bgrx + static_cast<size_t>(y) * bytesPerRow,
                    static_cast<size_t>(ew) * 4);
      }
      video::convertBGRXToNV12(scratch.data(), static_cast<size_t>(ew) * 4, ew, eh, out.planeData(0),
                               yPlane.bytesPerRow, out.planeData(1), uvPlane.bytesPerRow);
      return true;
    }
  }
  return false;
}

X11DisplayGrabber::X11DisplayGrabber(::Display* display, const ContentFilter& filter)
    : display_(display), filter_(filter), reader_(display) {}

std::unique_ptr<X11DisplayGrabber> X11DisplayGrabber::open(::Display* display, const ContentFilter& filter,
                                                           const Bounds& region, CaptureError* error) {
  const auto fail = [&](const char* what, int64_t code) -> std::unique_ptr<X11DisplayGrabber> {
    if (error) *error = failure(what, code);
    return nullptr;
  };
  std::unique_ptr<X11DisplayGrabber> g(new X11DisplayGrabber(display, filter));
  g->root_ = DefaultRootWindow(display);
  g->depth_ = DefaultDepth(display, DefaultScreen(display));
  if (g->depth_ != 24 && g->depth_ != 32) return fail("screen depth not supported", kErrorNotCapturable);
  const int screenW = DisplayWidth(display, DefaultScreen(display));
  const int screenH = DisplayHeight(display, DefaultScreen(display));
  const int left = std::max(0, static_cast<int>(std::lround(region.x)));
  const int top = std::max(0, static_cast<int>(std::lround(region.y)));
  const int right = std::min(screenW, static_cast<int>(std::lround(region.x + region.width)));
  const int bottom = std::min(screenH, static_cast<int>(std::lround(region.y + region.height)));
  if (right <= left || bottom <= top) return fail("region off the screen", kErrorNotCapturable);
  g->x_ = left;
  g->y_ = top;
  g->width_ = right - left;
  g->height_ = bottom - top;
  g->compose_ = !filter.excludedWindows.empty() || !filter.excludedApplications.empty();
  if (g->compose_) {
    int event = 0, err = 0;
    if (!XCompositeQueryExtension(display, &event, &err)) return fail("no Composite extension", kErrorNotCapturable);
    if (!XDamageQueryExtension(display, &event, &err) || !XFixesQueryExtension(display, &event, &err)) {
      return fail("no DAMAGE or XFixes extension", kErrorNotCapturable);
    }
    x11::XErrorTrap trap(display);
    // The stacking as it was when the pictures were made.
    const auto tops = g->topLevels();
    // Every top-level window keeps its own picture, so what lies under a left-out window is known.
    XCompositeRedirectSubwindows(display, g->root_, CompositeRedirectAutomatic);
    g->watchNewWindows(tops);
    g->canvas_ = XCreatePixmap(display, g->root_, static_cast<unsigned>(g->width_), static_cast<unsigned>(g->height_),
                               static_cast<unsigned>(g->depth_));
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    g->gc_ = XCreateGC(display, g->canvas_, GCSubwindowMode, &values);
    XSync(display, False);
    if (trap.caught()) return fail("no canvas for the composed picture", kErrorNotCapturable);
  }
  g->makeImage();
  return g;
}

X11DisplayGrabber::~X11DisplayGrabber() {
  x11::XErrorTrap trap(display_);
  reader_.release();
  for (const auto& [window, u] : unpainted_) forget(u);
  if (gc_) XFreeGC(display_, gc_);
  if (canvas_) XFreePixmap(display_, canvas_);
  if (compose_) XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
  XSync(display_, False);
}

void X11DisplayGrabber::makeImage() {
  if (!XShmQueryExtension(display_)) return;  // plain image requests
  reader_.share(DefaultVisual(display_, DefaultScreen(display_)), depth_, width_, height_);
}

bool X11DisplayGrabber::excluded(::Window topLevel) const {
  static const auto contains = [](const auto& list, auto v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  // The window manager's frame and the client inside it count as one window.
  std::vector<::Window> subtree{topLevel};
  for (size_t i = 0; i < subtree.size() && subtree.size() < 64; ++i) {
    ::Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, subtree[i], &rootReturn, &parent, &children, &count) && children) {
      for (unsigned c = 0; c < count && i < 2; ++c) subtree.push_back(children[c]);
      XFree(children);
    }
  }
  for (const ::Window w : subtree) {
    if (contains(filter_.exceptingWindows, static_cast<uint32_t>(w))) return false;
  }
  const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
  for (const ::Window w : subtree) {
    if (contains(filter_.excludedWindows, static_cast<uint32_t>(w))) return true;
    if (filter_.excludedApplications.empty()) continue;
    const auto pids = x11::longs(display_, w, pidAtom, XA_CARDINAL);
    if (!pids.empty() && contains(filter_.excludedApplications, static_cast<int32_t>(pids.front()))) return true;
  }
  return false;
}

std::vector<X11DisplayGrabber::TopLevel> X11DisplayGrabber::topLevels() const {
  std::vector<TopLevel> tops;
  ::Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, root_, &rootReturn, &parent, &children, &count)) return tops;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable || a.c_class == InputOnly) {
      continue;
    }
    const auto side = [](int v) { return static_cast<unsigned short>(std::clamp(v, 0, 65535)); };
    TopLevel t;
    t.window = children[i];
    t.frame = XRectangle{static_cast<short>(a.x), static_cast<short>(a.y), side(a.width + 2 * a.border_width),
                         side(a.height + 2 * a.border_width)};
    const XRectangle& f = t.frame;
    if (f.x >= x_ + width_ || f.y >= y_ + height_ || f.x + f.width <= x_ || f.y + f.height <= y_) continue;
    t.border = a.border_width;
    t.copyable = a.depth == depth_;  // a picture of another depth cannot be copied in
    t.left = excluded(t.window);
    tops.push_back(t);
  }
  if (children) XFree(children);
  return tops;
}

void X11DisplayGrabber::watchNewWindows(const std::vector<TopLevel>& tops) {
  // Windows that went (or were unmapped, which frees their pictures) are met anew when they come
  // back, and so are resized ones, whose pictures are made anew at their new sizes.
  const auto sizeOf = [](const TopLevel& t) { return std::pair{t.frame.width, t.frame.height}; };
  for (auto it = seen_.begin(); it != seen_.end();) {
    const auto same = std::find_if(tops.begin(), tops.end(), [&](const TopLevel& t) { return t.window == it->first; });
    if (same != tops.end() && sizeOf(*same) == it->second) {
      ++it;
      continue;
    }
    if (const auto u = unpainted_.find(it->first); u != unpainted_.end()) {
      forget(u->second);
      unpainted_.erase(u);
    }
    it = seen_.erase(it);
  }
  for (size_t i = 0; i < tops.size(); ++i) {
    const TopLevel& t = tops[i];
    if (t.left || !seen_.emplace(t.window, sizeOf(t)).second) continue;
    // A new picture starts as a copy of the screen where the window lies, left-out windows over it
    // included, until the application paints: those parts are not shown before it has.
    std::vector<XRectangle> stale;
    for (size_t j = i + 1; j < tops.size(); ++j) {
      if (!tops[j].left) continue;
      const XRectangle& a = t.frame;
      const XRectangle& b = tops[j].frame;
      const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
      const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
      if (right <= left || bottom <= top) continue;
      // In the picture's own coordinates.
      stale.push_back(XRectangle{static_cast<short>(left - a.x), static_cast<short>(top - a.y),
                                 static_cast<unsigned short>(right - left), static_cast<unsigned short>(bottom - top)});
    }
    if (stale.empty()) continue;
    Unpainted u;
    u.damage = XDamageCreate(display_, t.window, XDamageReportNonEmpty);
    // A new damage holds the whole window; only what is drawn from now on counts.
    XDamageSubtract(display_, u.damage, None, None);
    u.stale = XFixesCreateRegion(display_, stale.data(), static_cast<int>(stale.size()));
    unpainted_[t.window] = u;
    // The application may have painted before the watch began: it is asked to paint those parts
    // again, the window manager's frame and the client window inside it alike.
    std::vector<::Window> subtree{t.window};
    ::Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, t.window, &rootReturn, &parent, &children, &count) && children) {
      subtree.insert(subtree.end(), children, children + count);
      XFree(children);
    }
    for (const ::Window w : subtree) {
      int wx = 0, wy = 0;
      ::Window child = 0;
      if (!XTranslateCoordinates(display_, w, t.window, 0, 0, &wx, &wy, &child)) continue;
      for (const XRectangle& r : stale) {
        XClearArea(display_, w, r.x - t.border - wx, r.y - t.border - wy, r.width, r.height, True);
      }
    }
  }
}

void X11DisplayGrabber::forget(const Unpainted& u) {
  // The window's going took its damage along; the error that may bring is the caller's trap's.
  XDamageDestroy(display_, u.damage);
  XFixesDestroyRegion(display_, u.stale);
}

void X11DisplayGrabber::compose() {
  XSetForeground(display_, gc_, BlackPixel(display_, DefaultScreen(display_)));
  XFillRectangle(display_, canvas_, gc_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  const std::vector<TopLevel> tops = topLevels();
  watchNewWindows(tops);
  // Bottom to top, each window's own picture over what lies below it.
  for (const TopLevel& t : tops) {
    if (t.left || !t.copyable) continue;
    const int wx = t.frame.x, wy = t.frame.y, ww = t.frame.width, wh = t.frame.height;
    XserverRegion shown = None;
    if (const auto u = unpainted_.find(t.window); u != unpainted_.end()) {
      // What the application drew since, in the window's coordinates, is no longer stale.
      const XserverRegion drawn = XFixesCreateRegion(display_, nullptr, 0);
      XDamageSubtract(display_, u->second.damage, None, drawn);
      XFixesTranslateRegion(display_, drawn, t.border, t.border);
      XFixesSubtractRegion(display_, u->second.stale, u->second.stale, drawn);
      XFixesDestroyRegion(display_, drawn);
      int count = 0;
      if (XRectangle* rects = XFixesFetchRegion(display_, u->second.stale, &count)) XFree(rects);
      if (count == 0) {
        forget(u->second);
        unpainted_.erase(u);
      } else {
        XRectangle whole{0, 0, t.frame.width, t.frame.height};
        shown = XFixesCreateRegion(display_, &whole, 1);
        XFixesSubtractRegion(display_, shown, shown, u->second.stale);
        XFixesSetGCClipRegion(display_, gc_, wx - x_, wy - y_, shown);
      }
    }
    const Pixmap picture = XCompositeNameWindowPixmap(display_, t.window);
    XCopyArea(display_, picture, canvas_, gc_, 0, 0, static_cast<unsigned>(ww), static_cast<unsigned>(wh), wx - x_,
              wy - y_);
    XFreePixmap(display_, picture);
    if (shown != None) {
      XSetClipMask(display_, gc_, None);
      XFixesDestroyRegion(display_, shown);
    }
  }
}

bool X11DisplayGrabber::grab() {
  x11::XErrorTrap trap(display_);
  ::Drawable source = root_;
  int sx = x_, sy = y_;
  if (compose_) {
    compose();
    source = canvas_;
    sx = sy = 0;
  }
  return reader_.read(source, sx, sy, width_, height_) && !trap.caught();
}

void X11DisplayGrabber::drawCursor() {
  x11::XErrorTrap trap(display_);
  reader_.drawCursor(x_, y_);
}

bool X11DisplayGrabber::convert(video::PixelBuffer& out) const {
  return reader_.writeUnscaled(out);
}

}  // namespace platform::capture
