#include "platform/capture/x11_display_grabber.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xregion.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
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
    if (!x11::askExtension(display, [&] { return XCompositeQueryExtension(display, &event, &err) != 0; })) {
      return fail("no Composite extension", kErrorNotCapturable);
    }
    if (!x11::askExtension(display, [&] {
          return XDamageQueryExtension(display, &g->damageEvent_, &err) && XFixesQueryExtension(display, &event, &err);
        })) {
      return fail("no DAMAGE or XFixes extension", kErrorNotCapturable);
    }
    g->pidAtom_ = XInternAtom(display, "_NET_WM_PID", False);
    {
      x11::XErrorTrap trap(display);
      g->canvas_ = XCreatePixmap(display, g->root_, static_cast<unsigned>(g->width_), static_cast<unsigned>(g->height_),
                                 static_cast<unsigned>(g->depth_));
      // Copies from window pictures need no exposure events back (one for each copy otherwise).
      XGCValues values{};
      values.graphics_exposures = False;
      g->gc_ = XCreateGC(display, g->canvas_, GCGraphicsExposures, &values);
      XSync(display, False);
      if (trap.caught()) return fail("no canvas for the composed picture", kErrorNotCapturable);
    }
    // Windows that go while they are looked at are only missing from the list.
    x11::XErrorTrap trap(display);
    g->watch();
    if (g->lost_) return fail("display connection lost", kErrorNoDisplay);
  }
  g->makeImage();
  return g;
}

X11DisplayGrabber::~X11DisplayGrabber() {
  if (x11::connectionLost(display_)) {
    // Nothing is asked of a server that is gone; what was the grabber's own goes all the same.
    reader_.release();
    for (TopLevel& t : stack_) {
      if (t.stale != nullptr) XDestroyRegion(t.stale);
    }
    if (gc_) XFreeGC(display_, gc_);  // the client's copy; the request is dropped
    return;
  }
  x11::XErrorTrap trap(display_);
  reader_.release();
  for (TopLevel& t : stack_) {
    forgetStale(t, false);
    dropPicture(t);
  }
  if (gc_) XFreeGC(display_, gc_);
  if (canvas_) XFreePixmap(display_, canvas_);
  if (compose_) {
    XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    XSelectInput(display_, root_, NoEventMask);
  }
  XSync(display_, False);
}

void X11DisplayGrabber::makeImage() {
  if (!x11::askExtension(display_, [&] { return XShmQueryExtension(display_) != 0; })) return;  // plain image requests
  reader_.share(DefaultVisual(display_, DefaultScreen(display_)), depth_, width_, height_);
}

std::map<::Window, X11DisplayGrabber::Learnt> X11DisplayGrabber::learn(const std::vector<::Window>& windows) const {
  // Every question of a round goes out before the first answer is read: a round costs one wait for the
  // server however many windows it asks about. The window manager's frame and the client inside it
  // count as one window, so the windows inside each are asked about too, two levels down.
  xcb_connection_t* c = XGetXCBConnection(display_);
  std::map<::Window, Learnt> out;
  const bool byApplication = !filter_.excludedApplications.empty();
  struct Asked {
    ::Window top, window;
    int level;
    xcb_query_tree_cookie_t tree{};
    xcb_get_property_cookie_t pid{};
  };
  std::vector<Asked> round;
  struct Top {
    ::Window window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
  };
  std::vector<Top> tops;
  const auto ask = [&](::Window top, ::Window w, int level) {
    Asked a{top, w, level};
    if (level < 2) a.tree = xcb_query_tree(c, static_cast<xcb_window_t>(w));
    if (byApplication) {
      a.pid = xcb_get_property(c, 0, static_cast<xcb_window_t>(w), static_cast<xcb_atom_t>(pidAtom_), XCB_ATOM_CARDINAL,
                               0, 1);
    }
    round.push_back(a);
    out[top].subtree.push_back(w);
  };
  // The answers are taken in the order they were asked for: answers that came but are not taken yet
  // wait in a list that every take walks, so that order keeps a round of many windows linear.
  for (const ::Window w : windows) {
    if (out.count(w)) continue;
    out[w];
    tops.push_back(Top{w, xcb_get_window_attributes(c, static_cast<xcb_window_t>(w)),
                       xcb_get_geometry(c, static_cast<xcb_window_t>(w))});
  }
  for (const Top& top : tops) ask(top.window, top.window, 0);
  for (const Top& top : tops) {
    const ::Window w = top.window;
    Learnt& l = out[w];
    auto* attributes = xcb_get_window_attributes_reply(c, top.attributes, nullptr);
    auto* geometry = xcb_get_geometry_reply(c, top.geometry, nullptr);
    if (attributes != nullptr && geometry != nullptr) {
      l.there = true;
      l.mapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
      l.x = geometry->x;
      l.y = geometry->y;
      l.border = geometry->border_width;
      l.width = geometry->width + 2 * geometry->border_width;
      l.height = geometry->height + 2 * geometry->border_width;
      // A picture of another depth cannot be copied in.
      l.copyable = attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && geometry->depth == depth_;
    }
    std::free(attributes);
    std::free(geometry);
  }
  std::map<::Window, bool> pidLeft;  // by top: a window inside it is of a left-out application
  while (!round.empty()) {
    std::vector<Asked> asked;
    asked.swap(round);
    for (const Asked& a : asked) {
      if (a.level < 2) {
        if (auto* tree = xcb_query_tree_reply(c, a.tree, nullptr)) {
          const xcb_window_t* children = xcb_query_tree_children(tree);
          const int count = xcb_query_tree_children_length(tree);
          for (int i = 0; i < count && out[a.top].subtree.size() < 256; ++i) ask(a.top, children[i], a.level + 1);
          std::free(tree);
        }
      }
      if (byApplication) {
        if (auto* pid = xcb_get_property_reply(c, a.pid, nullptr)) {
          if (pid->format == 32 && pid->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(pid) >= 4) {
            const auto value = static_cast<int32_t>(*static_cast<const uint32_t*>(xcb_get_property_value(pid)));
            const auto& apps = filter_.excludedApplications;
            if (std::find(apps.begin(), apps.end(), value) != apps.end()) pidLeft[a.top] = true;
          }
          std::free(pid);
        }
      }
    }
  }
  for (const Top& top : tops) {
    Learnt& l = out[top.window];
    if (!l.there) continue;
    const auto has = [&](const std::vector<uint32_t>& list) {
      return std::any_of(l.subtree.begin(), l.subtree.end(), [&](::Window s) {
        return std::find(list.begin(), list.end(), static_cast<uint32_t>(s)) != list.end();
      });
    };
    l.left = !has(filter_.exceptingWindows) && (has(filter_.excludedWindows) || pidLeft[top.window]);
  }
  if (!x11::reclaim(display_)) lost_ = true;
  return out;
}

X11DisplayGrabber::Learnt X11DisplayGrabber::learnt(::Window window) {
  if (const auto it = learnt_.find(window); it != learnt_.end()) return it->second;
  return learn({window})[window];
}

void X11DisplayGrabber::prepare(const std::vector<XEvent>& events) {
  learnt_.clear();
  if (!compose_) return;
  // A window the same events destroy is not asked about: it is known not to be there.
  std::unordered_map<::Window, bool> mapped;  // by window: destroyed after its last map
  for (const XEvent& e : events) {
    if (e.type == MapNotify && e.xmap.event == root_) {
      mapped[e.xmap.window] = false;
    } else if (e.type == DestroyNotify) {
      if (const auto it = mapped.find(e.xdestroywindow.window); it != mapped.end()) it->second = true;
    }
  }
  std::vector<::Window> ask;
  for (const auto& [window, destroyed] : mapped) {
    if (destroyed) {
      learnt_[window] = Learnt{};
    } else {
      ask.push_back(window);
    }
  }
  if (!ask.empty()) learnt_.merge(learn(ask));
}

void X11DisplayGrabber::watch() {
  // Nothing changes while the list is read and the pictures are made: the events from here on tell
  // every change after it, and the stacking now says what the screen showed each picture.
  XGrabServer(display_);
  XSelectInput(display_, root_, SubstructureNotifyMask);
  ::Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<::Window> windows;
  if (XQueryTree(display_, root_, &rootReturn, &parent, &children, &count) && children) {
    windows.assign(children, children + count);
    XFree(children);
  }
  const auto learnt = learn(windows);
  if (lost_) return;
  for (const ::Window w : windows) {
    const Learnt& l = learnt.at(w);
    if (!l.there) continue;
    TopLevel t;
    t.window = w;
    t.x = l.x;
    t.y = l.y;
    t.width = l.width;
    t.height = l.height;
    t.border = l.border;
    t.sized = true;
    t.mapped = l.mapped;
    t.copyable = l.copyable;
    t.left = t.mapped && l.left;
    t.subtree = l.subtree;
    add(t);
  }
  // Every top-level window keeps its own picture, so what lies under a left-out window is known.
  XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
  for (TopLevel& t : stack_) madeFromScreen(t, true);
  XUngrabServer(display_);
  XFlush(display_);
}

XRectangle X11DisplayGrabber::frameOf(const TopLevel& t) {
  return XRectangle{static_cast<short>(t.x), static_cast<short>(t.y), static_cast<unsigned short>(t.width),
                    static_cast<unsigned short>(t.height)};
}

X11DisplayGrabber::TopLevel* X11DisplayGrabber::find(::Window window) {
  const auto it = position(window);
  return it == stack_.end() ? nullptr : &*it;
}

std::list<X11DisplayGrabber::TopLevel>::iterator X11DisplayGrabber::position(::Window window) {
  const auto at = index_.find(window);
  return at == index_.end() ? stack_.end() : at->second;
}

void X11DisplayGrabber::add(const TopLevel& t) {
  stack_.push_back(t);
  index_[t.window] = std::prev(stack_.end());
}

void X11DisplayGrabber::remove(std::list<TopLevel>::iterator it) {
  index_.erase(it->window);
  stack_.erase(it);
}

void X11DisplayGrabber::restack(::Window window, ::Window above) {
  const auto it = position(window);
  if (it == stack_.end()) return;
  if (above == None) {
    stack_.splice(stack_.begin(), stack_, it);
    return;
  }
  const auto sibling = position(above);
  stack_.splice(sibling == stack_.end() ? stack_.end() : std::next(sibling), stack_, it);
}

namespace {

// A stale region of many parts (windows moved and resized over each other again and again) becomes its
// bounds: it only ever hides more, and what is done with it per event and picture stays cheap.
constexpr long kStaleParts = 16;

Region coarsened(Region r) {
  if (r->numRects <= kStaleParts) return r;
  XRectangle bounds{};
  XClipBox(r, &bounds);
  XDestroyRegion(r);
  const Region box = XCreateRegion();
  XUnionRectWithRegion(&bounds, box, box);
  return box;
}

}  // namespace

void X11DisplayGrabber::madeFromScreen(TopLevel& t, bool onlyAbove) {
  if (!t.mapped || t.left || !t.copyable) return;
  // What the screen may have shown of a left-out window where the picture lies: the left-out windows
  // themselves, and the parts of other pictures that may still hold one. When the grabber starts,
  // the stacking tells exactly: only what lies above a window covered it.
  const Region covered = XCreateRegion();
  const auto meets = [&](const TopLevel& o) {
    return o.x < t.x + t.width && t.x < o.x + o.width && o.y < t.y + t.height && t.y < o.y + o.height;
  };
  bool above = false;
  for (const TopLevel& o : stack_) {
    if (&o == &t) {
      above = true;
      continue;
    }
    if (!o.mapped || (onlyAbove && !above) || !meets(o)) continue;
    if (o.left) {
      XRectangle r{static_cast<short>(o.x), static_cast<short>(o.y), static_cast<unsigned short>(o.width),
                   static_cast<unsigned short>(o.height)};
      XUnionRectWithRegion(&r, covered, covered);
    } else if (o.stale != nullptr) {
      XOffsetRegion(o.stale, o.x, o.y);
      XUnionRegion(covered, o.stale, covered);
      XOffsetRegion(o.stale, -o.x, -o.y);
    }
  }
  const Region frame = XCreateRegion();
  XRectangle whole{static_cast<short>(t.x), static_cast<short>(t.y), static_cast<unsigned short>(t.width),
                   static_cast<unsigned short>(t.height)};
  XUnionRectWithRegion(&whole, frame, frame);
  XIntersectRegion(covered, frame, covered);
  XDestroyRegion(frame);
  XOffsetRegion(covered, -t.x, -t.y);
  if (t.stale == nullptr && !XEmptyRegion(covered)) {
    t.stale = coarsened(covered);
  } else {
    if (t.stale != nullptr) {
      XUnionRegion(t.stale, covered, t.stale);
      t.stale = coarsened(t.stale);
    }
    XDestroyRegion(covered);
  }
  if (t.stale == nullptr) return;
  // Only what the application draws from here on counts as painted: the reports that come with the
  // change that made the picture, as the server handles it, carry that event's request serial; those
  // of a new damage (it holds the whole window) carry the request that made it. When the grabber
  // starts, the pictures are made by the requests before.
  t.quietUntil = std::max(t.quietUntil, handling_ != 0 ? handling_ : NextRequest(display_) - 1);
  if (t.damage == 0) {
    t.damage = XDamageCreate(display_, t.window, XDamageReportDeltaRectangles);
    t.quietUntil = NextRequest(display_) - 1;
  }
  rearm(t);
}

void X11DisplayGrabber::rearm(TopLevel& t) {
  if (t.stale == nullptr || t.damage == 0 || t.rearmDue) return;
  // Done once for all the events read together (settle(): a busy desktop uncovers a window many times
  // over, and each subtraction and request to paint keeps the server from the next picture).
  t.rearmDue = true;
  rearmDue_.push_back(t.window);
}

void X11DisplayGrabber::settle() {
  if (lost_) rearmDue_.clear();
  for (const ::Window w : std::exchange(rearmDue_, {})) {
    TopLevel* t = find(w);
    if (t == nullptr || !t->rearmDue) continue;
    t->rearmDue = false;
    if (t->stale == nullptr || t->damage == 0) continue;
    // The damage reported so far is let go, so that painting there is reported again; and the
    // application may have painted while its reports did not count: it is asked to paint again, the
    // window manager's frame and the client window inside it alike (all of each: a window whose
    // background is none keeps its pixels, only exposure is asked for).
    XDamageSubtract(display_, t->damage, None, None);
    for (const ::Window s : t->subtree) XClearArea(display_, s, 0, 0, 0, 0, True);
  }
}

void X11DisplayGrabber::uncovered(const XRectangle& before, const XRectangle& after, ::Window moved) {
  // Where a window was or is now, other windows may be uncovered (it went, moved or was restacked),
  // and so may the window itself. The server reports the parts of a window that others uncover as
  // damage, though nothing was drawn there, as it handles the change: with the event's request serial.
  const auto overlaps = [](const TopLevel& t, const XRectangle& r) {
    return r.width > 0 && r.height > 0 && t.x < r.x + r.width && r.x < t.x + t.width && t.y < r.y + r.height &&
           r.y < t.y + t.height;
  };
  for (TopLevel& t : stack_) {
    if (t.stale != nullptr && (t.window == moved || overlaps(t, before) || overlaps(t, after))) {
      t.quietUntil = std::max(t.quietUntil, handling_);
      rearm(t);
    }
  }
}

void X11DisplayGrabber::forgetStale(TopLevel& t, bool windowGone) {
  // A window that went took its damage along.
  if (t.damage != 0 && !windowGone) XDamageDestroy(display_, t.damage);
  if (t.stale != nullptr) XDestroyRegion(t.stale);
  t.damage = 0;
  t.stale = nullptr;
  t.rearmDue = false;
}

bool X11DisplayGrabber::handle(const XEvent& e) {
  if (!compose_ || lost_) return false;
  handling_ = e.xany.serial;
  if (e.type == damageEvent_ + XDamageNotify) {
    const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
    const auto it = std::find_if(stack_.begin(), stack_.end(),
                                 [&](const TopLevel& t) { return t.damage != 0 && t.damage == d.damage; });
    if (it == stack_.end()) return false;
    // Reports from before the picture was made anew, of the damage's start, or of uncovering are not of
    // painting.
    if (d.serial <= it->quietUntil) return true;
    XRectangle r{static_cast<short>(d.area.x + it->border), static_cast<short>(d.area.y + it->border), d.area.width,
                 d.area.height};
    const Region painted = XCreateRegion();
    XUnionRectWithRegion(&r, painted, painted);
    XSubtractRegion(it->stale, painted, it->stale);
    XDestroyRegion(painted);
    if (XEmptyRegion(it->stale)) forgetStale(*it, false);
    return true;
  }
  switch (e.type) {
    case CreateNotify: {
      const XCreateWindowEvent& c = e.xcreatewindow;
      if (c.parent != root_ || find(c.window) != nullptr) break;
      TopLevel t;
      t.window = c.window;
      t.x = c.x;
      t.y = c.y;
      t.width = c.width + 2 * c.border_width;
      t.height = c.height + 2 * c.border_width;
      t.border = c.border_width;
      t.sized = true;
      add(t);  // a new window lies above its siblings
      break;
    }
    case DestroyNotify: {
      const auto it = position(e.xdestroywindow.window);
      if (it == stack_.end()) break;
      const XRectangle was = frameOf(*it);
      const bool shown = it->mapped;
      forgetStale(*it, true);
      dropPicture(*it);
      remove(it);
      if (shown) uncovered(was, {}, 0);
      break;
    }
    case MapNotify: {
      TopLevel* t = find(e.xmap.window);
      if (t == nullptr) break;
      if (!t->mapped) {
        dropPicture(*t);  // the picture is made anew
        const Learnt l = learnt(t->window);
        if (lost_) break;
        t->mapped = true;
        t->copyable = l.there && l.copyable;
        t->left = l.left;
        t->subtree = l.subtree;
        if (!t->sized && l.there) {
          t->x = l.x;
          t->y = l.y;
          t->width = l.width;
          t->height = l.height;
          t->border = l.border;
          t->sized = true;
        }
        // The window's picture is made anew, from the screen where it lies.
        if (t->left) forgetStale(*t, false);
        madeFromScreen(*t, false);
      }
      break;
    }
    case UnmapNotify: {
      TopLevel* t = find(e.xunmap.window);
      if (t == nullptr) break;
      t->mapped = false;
      dropPicture(*t);
      forgetStale(*t, false);  // its picture went with the map
      uncovered(frameOf(*t), {}, 0);
      break;
    }
    case ConfigureNotify: {
      const XConfigureEvent& c = e.xconfigure;
      TopLevel* t = find(c.window);
      if (t == nullptr) break;
      const int width = c.width + 2 * c.border_width, height = c.height + 2 * c.border_width;
      const bool resized = width != t->width || height != t->height || c.border_width != t->border;
      const XRectangle was = frameOf(*t);
      t->x = c.x;
      t->y = c.y;
      t->width = width;
      t->height = height;
      t->border = c.border_width;
      t->sized = true;
      const bool hadStale = t->stale != nullptr;
      restack(c.window, c.above);
      t = find(c.window);
      if (t == nullptr) break;
      if (t->mapped) uncovered(was, frameOf(*t), t->window);
      if (resized) dropPicture(*t);
      if (!resized || !t->mapped || t->left) break;
      // A resized picture is made anew; where the old one's parts went depends on the window's
      // gravity, so a picture that held stale parts is stale all over until painted.
      if (hadStale && t->stale != nullptr) {
        XRectangle whole{0, 0, static_cast<unsigned short>(t->width), static_cast<unsigned short>(t->height)};
        XUnionRectWithRegion(&whole, t->stale, t->stale);
      }
      madeFromScreen(*t, false);
      break;
    }
    case ReparentNotify: {
      const XReparentEvent& r = e.xreparent;
      if (r.parent == root_) {
        if (find(r.window) != nullptr) break;
        TopLevel t;
        t.window = r.window;
        t.x = r.x;
        t.y = r.y;
        add(t);  // sized once mapped
        break;
      }
      if (const auto it = position(r.window); it != stack_.end()) {
        forgetStale(*it, false);
        dropPicture(*it);
        remove(it);
      }
      // A client went into a frame: the frame may now hold a left-out application.
      if (TopLevel* frame = find(r.parent); frame != nullptr && frame->mapped && !frame->left) {
        const Learnt l = learn({frame->window})[frame->window];
        if (lost_) break;
        frame->left = l.left;
        if (l.there) frame->subtree = l.subtree;
        if (frame->left) forgetStale(*frame, false);
      }
      break;
    }
    case CirculateNotify: {
      const auto it = position(e.xcirculate.window);
      if (it == stack_.end()) break;
      stack_.splice(e.xcirculate.place == PlaceOnTop ? stack_.end() : stack_.begin(), stack_, it);
      if (it->mapped) uncovered(frameOf(*it), {}, it->window);
      break;
    }
    case GravityNotify: {
      if (TopLevel* t = find(e.xgravity.window)) {
        const XRectangle was = frameOf(*t);
        t->x = e.xgravity.x;
        t->y = e.xgravity.y;
        if (t->mapped) uncovered(was, frameOf(*t), t->window);
      }
      break;
    }
    default:
      break;
  }
  return false;
}

void X11DisplayGrabber::dropPicture(TopLevel& t) {
  if (t.picture != 0) XFreePixmap(display_, t.picture);
  t.picture = 0;
}

void X11DisplayGrabber::compose() {
  XSetForeground(display_, gc_, BlackPixel(display_, DefaultScreen(display_)));
  XFillRectangle(display_, canvas_, gc_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  named_.clear();
  // Top to bottom, the windows with something to show: a window that windows copied whole above it
  // hide entirely is not copied at all.
  std::vector<TopLevel*> shownAtAll;
  const Region hidden = XCreateRegion();
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    TopLevel& t = *it;
    if (!t.mapped || t.left || !t.copyable) continue;
    const int left = std::max(t.x, x_), top = std::max(t.y, y_);
    const int right = std::min(t.x + t.width, x_ + width_), bottom = std::min(t.y + t.height, y_ + height_);
    if (right <= left || bottom <= top) continue;
    XRectangle inside{static_cast<short>(left), static_cast<short>(top), static_cast<unsigned short>(right - left),
                      static_cast<unsigned short>(bottom - top)};
    if (XRectInRegion(hidden, inside.x, inside.y, inside.width, inside.height) == RectangleIn) continue;
    shownAtAll.push_back(&t);
    if (t.stale == nullptr) XUnionRectWithRegion(&inside, hidden, hidden);
  }
  XDestroyRegion(hidden);
  // Bottom to top, each window's own picture over what lies below it.
  for (auto it = shownAtAll.rbegin(); it != shownAtAll.rend(); ++it) {
    TopLevel& t = **it;
    Region shown = nullptr;
    if (t.stale != nullptr) {
      // What the application has not painted since its picture was made does not count.
      shown = XCreateRegion();
      XRectangle whole{0, 0, static_cast<unsigned short>(t.width), static_cast<unsigned short>(t.height)};
      XUnionRectWithRegion(&whole, shown, shown);
      XSubtractRegion(shown, t.stale, shown);
      if (XEmptyRegion(shown)) {
        XDestroyRegion(shown);
        continue;
      }
      XOffsetRegion(shown, t.x - x_, t.y - y_);
      XSetRegion(display_, gc_, shown);
    }
    if (t.picture == 0) {
      // Named once for each picture the server makes of the window: the name holds that picture
      // until the events say it was made anew.
      named_.emplace_back(t.window, NextRequest(display_));
      t.picture = XCompositeNameWindowPixmap(display_, t.window);
    }
    XCopyArea(display_, t.picture, canvas_, gc_, 0, 0, static_cast<unsigned>(t.width), static_cast<unsigned>(t.height),
              t.x - x_, t.y - y_);
    if (shown != nullptr) {
      XSetClipMask(display_, gc_, None);
      XDestroyRegion(shown);
    }
  }
}

std::vector<::Window> X11DisplayGrabber::changedUnderNames() {
  // The events that came before a window's picture was named, and that the window list did not know
  // of yet, say whether the picture named had been made anew (mapped again, resized or reparented)
  // from what the screen showed then.
  struct Look {
    X11DisplayGrabber* self;
    std::vector<::Window> changed;
  } look{this, {}};
  const auto visit = [](::Display*, XEvent* e, XPointer arg) -> Bool {
    auto* l = reinterpret_cast<Look*>(arg);
    ::Window w = 0;
    if (e->type == MapNotify) {
      w = e->xmap.window;
    } else if (e->type == ReparentNotify) {
      w = e->xreparent.window;
    } else if (e->type == ConfigureNotify) {
      const TopLevel* t = l->self->find(e->xconfigure.window);
      const XConfigureEvent& c = e->xconfigure;
      if (t != nullptr && (c.width + 2 * c.border_width != t->width || c.height + 2 * c.border_width != t->height)) {
        w = c.window;
      }
    }
    for (const auto& [window, serial] : l->self->named_) {
      if (w != 0 && window == w && e->xany.serial < serial) l->changed.push_back(w);
    }
    return False;  // looked at, left in the queue
  };
  XEvent none;
  XCheckIfEvent(display_, &none, visit, reinterpret_cast<XPointer>(&look));
  return look.changed;
}

bool X11DisplayGrabber::grab(const std::function<void()>& catchUp) {
  if (lost_ || !x11::reclaim(display_)) {
    lost_ = true;
    return false;
  }
  x11::XErrorTrap trap(display_);
  if (!compose_) return reader_.read(root_, x_, y_, width_, height_) && !trap.caught();
  const auto readEvents = [&] {
    if (catchUp) {
      catchUp();
      return;
    }
    std::vector<XEvent> events(static_cast<size_t>(XEventsQueued(display_, QueuedAfterReading)));
    for (XEvent& e : events) XNextEvent(display_, &e);
    prepare(events);
    for (const XEvent& e : events) handle(e);
    settle();
  };
  // A window whose picture was made anew between the last event read and the naming of its picture
  // could show what the screen showed then: the picture is composed again, with the server held from
  // the events read to the read itself, so that no other client changes a window meanwhile (held
  // only then: it keeps every other client waiting).
  bool held = false;
  const auto release = [&] {
    if (!std::exchange(held, false) || x11::connectionLost(display_)) return;
    XUngrabServer(display_);
    XFlush(display_);
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      XGrabServer(display_);
      held = true;
      XSync(display_, False);  // the events of the changes made before it held are read in
    }
    readEvents();
    // What came meanwhile may have been asked through the connection's xcb side.
    if (lost_ || !x11::reclaim(display_)) {
      lost_ = true;
      release();
      return false;
    }
    settle();
    compose();
    // A window that went while it was copied is only missing from the picture: only the read's own
    // failure counts.
    const unsigned long from = NextRequest(display_);
    if (!reader_.read(canvas_, 0, 0, width_, height_) || trap.caughtSince(from)) {
      release();
      return false;
    }
    const auto changed = changedUnderNames();
    if (changed.empty()) {
      trap.answered();
      release();
      return true;
    }
    for (const ::Window w : changed) {
      if (TopLevel* t = find(w)) dropPicture(*t);
    }
  }
  release();
  return false;
}

void X11DisplayGrabber::drawCursor() {
  x11::XErrorTrap trap(display_);
  reader_.drawCursor(x_, y_);
}

bool X11DisplayGrabber::convert(video::PixelBuffer& out) const {
  return reader_.writeUnscaled(out);
}

}  // namespace platform::capture
