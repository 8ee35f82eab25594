#include "platform/capture/x11_display_grabber.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xregion.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/res.h>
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
    g->wmStateAtom_ = XInternAtom(display, "WM_STATE", False);
    g->wmClassAtom_ = XA_WM_CLASS;
    // The process of the client that made a window, labelled or not (X-Resource 1.2).
    xcb_connection_t* c = XGetXCBConnection(display);
    g->clientMask_ = xcb_get_setup(c)->resource_id_mask;
    g->clientIds_ = x11::askExtension(display, [&] {
      const auto* res = xcb_get_extension_data(c, &xcb_res_id);
      if (res == nullptr || !res->present) return false;
      auto* version = xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr);
      const bool ids = version != nullptr &&
                       (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
      std::free(version);
      return ids;
    });
    if (!x11::reclaim(display)) return fail("display connection lost", kErrorNoDisplay);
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
      for (const Region r : {t.stale, t.painted, t.holes}) {
        if (r != nullptr) XDestroyRegion(r);
      }
    }
    if (gc_) XFreeGC(display_, gc_);  // the client's copy; the request is dropped
    return;
  }
  x11::XErrorTrap trap(display_);
  reader_.release();
  for (TopLevel& t : stack_) {
    forgetStale(t, false);
    dropPicture(t);
    if (t.holes != nullptr) XDestroyRegion(t.holes);
  }
  for (const auto& [w, n] : nodes_) {
    if (n.watched) XSelectInput(display_, w, NoEventMask);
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

namespace {

// A top-level's tree is kept up to this many windows; a bigger one is left out whole, as nothing can
// say what its windows beyond are.
constexpr size_t kTreeWindows = 1024;

constexpr uint32_t kWatched = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

template <typename T>
bool contains(const std::vector<T>& list, ::Window w) {
  return std::find(list.begin(), list.end(), static_cast<T>(w)) != list.end();
}

}  // namespace

std::map<::Window, X11DisplayGrabber::Learnt> X11DisplayGrabber::learn(const std::vector<::Window>& tops,
                                                                       const std::vector<::Window>& inner) {
  // Every question of a round goes out before the first answer is read: a round costs one wait for the
  // server however many windows it asks about, and one more for each level of the trees below them.
  // A window's changes are asked to be reported before its children are asked for, so that none is
  // missed in between. The answers are taken in the order they were asked for: answers that came but
  // are not taken yet wait in a list that every take walks, so that order keeps a round linear.
  xcb_connection_t* c = XGetXCBConnection(display_);
  std::map<::Window, Learnt> out;
  const bool byApplication = !filter_.excludedApplications.empty();
  const auto& apps = filter_.excludedApplications;
  struct Asked {
    ::Window window = 0;
    ::Window top = 0;  // the top-level whose tree it is learnt for; 0 for a window learnt on its own
    bool tree = false;
    xcb_get_window_attributes_cookie_t attributes{};
    xcb_get_geometry_cookie_t geometry{};
    xcb_query_tree_cookie_t children{};
    xcb_get_property_cookie_t pid{}, wmState{};
  };
  struct Client {
    uint32_t base;
    xcb_res_query_client_ids_cookie_t ids;
  };
  std::unordered_map<::Window, size_t> perTop;  // windows asked about for each top-level's tree
  std::unordered_map<::Window, bool> overflow;  // by top-level: its tree is bigger than is kept
  std::unordered_map<uint32_t, int32_t> pidOfClient;
  std::vector<Asked> round;
  const auto ask = [&](::Window w, ::Window top) {
    Asked a{w, top};
    const auto at = nodes_.find(w);
    a.tree = at == nodes_.end() || !at->second.watched;
    if (a.tree) {
      const uint32_t mask = kWatched;
      xcb_change_window_attributes(c, static_cast<xcb_window_t>(w), XCB_CW_EVENT_MASK, &mask);
    }
    a.attributes = xcb_get_window_attributes(c, static_cast<xcb_window_t>(w));
    a.geometry = xcb_get_geometry(c, static_cast<xcb_window_t>(w));
    if (a.tree) a.children = xcb_query_tree(c, static_cast<xcb_window_t>(w));
    if (byApplication) {
      a.pid = xcb_get_property(c, 0, static_cast<xcb_window_t>(w), static_cast<xcb_atom_t>(pidAtom_), XCB_ATOM_CARDINAL,
                               0, 1);
    }
    a.wmState =
        xcb_get_property(c, 0, static_cast<xcb_window_t>(w), static_cast<xcb_atom_t>(wmStateAtom_), XCB_ATOM_ANY, 0, 0);
    round.push_back(a);
    if (top != 0) ++perTop[top];
  };
  for (const ::Window w : tops) {
    if (out.count(w)) continue;
    out[w];
    ask(w, w);
  }
  for (const ::Window w : inner) {
    if (!out.count(w)) ask(w, 0);
  }
  while (!round.empty()) {
    std::vector<Asked> asked;
    asked.swap(round);
    // The process of the client that made each window: one question per client.
    std::vector<Client> clients;
    if (byApplication && clientIds_) {
      for (const Asked& a : asked) {
        const uint32_t base = static_cast<uint32_t>(a.window) & ~clientMask_;
        if (pidOfClient.count(base)) continue;
        pidOfClient[base] = 0;
        xcb_res_client_id_spec_t spec{static_cast<uint32_t>(a.window), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        clients.push_back(Client{base, xcb_res_query_client_ids(c, 1, &spec)});
      }
    }
    std::vector<::Window> learnt;
    for (const Asked& a : asked) {
      auto* attributes = xcb_get_window_attributes_reply(c, a.attributes, nullptr);
      auto* geometry = xcb_get_geometry_reply(c, a.geometry, nullptr);
      auto* tree = a.tree ? xcb_query_tree_reply(c, a.children, nullptr) : nullptr;
      auto* pid = byApplication ? xcb_get_property_reply(c, a.pid, nullptr) : nullptr;
      auto* wmState = xcb_get_property_reply(c, a.wmState, nullptr);
      const bool isTop = a.top == a.window;
      // A window is kept when it is a top-level learnt, or lies in a tree that is kept.
      ::Window parent = 0;
      if (isTop) {
        parent = root_;
      } else if (tree != nullptr) {
        parent = tree->parent;
      } else if (const auto at = nodes_.find(a.window); at != nodes_.end()) {
        parent = at->second.parent;
      }
      const bool kept = isTop || parent == root_ || (parent != 0 && nodes_.count(parent) != 0 && parent != a.window);
      if (attributes != nullptr && geometry != nullptr && (!a.tree || tree != nullptr) && kept) {
        Node& n = nodes_[a.window];
        if (n.parent != parent) {
          if (const auto old = nodes_.find(n.parent); old != nodes_.end()) std::erase(old->second.children, a.window);
          n.parent = parent;
          if (parent != root_) nodes_[parent].children.push_back(a.window);
        } else if (parent != root_ && !contains(nodes_[parent].children, a.window)) {
          nodes_[parent].children.push_back(a.window);
        }
        n.x = geometry->x;
        n.y = geometry->y;
        n.border = geometry->border_width;
        n.width = geometry->width + 2 * geometry->border_width;
        n.height = geometry->height + 2 * geometry->border_width;
        n.sized = true;
        n.mapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
        // A picture of another depth cannot be copied in.
        n.copyable = attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && geometry->depth == depth_;
        n.wmState = wmState != nullptr && wmState->type != XCB_ATOM_NONE;
        n.own = false;
        if (pid != nullptr && pid->format == 32 && pid->type == XCB_ATOM_CARDINAL &&
            xcb_get_property_value_length(pid) >= 4) {
          const auto value = static_cast<int32_t>(*static_cast<const uint32_t*>(xcb_get_property_value(pid)));
          n.own = std::find(apps.begin(), apps.end(), value) != apps.end();
        }
        learnt.push_back(a.window);
        if (tree != nullptr) {
          n.watched = true;
          const ::Window top = a.top != 0 ? a.top : topOf(a.window);
          const xcb_window_t* children = xcb_query_tree_children(tree);
          const int count = xcb_query_tree_children_length(tree);
          for (int i = 0; i < count; ++i) {
            const ::Window child = children[i];
            if (!contains(n.children, child)) n.children.push_back(child);
            Node& cn = nodes_[child];
            cn.parent = a.window;
            if (cn.watched) continue;
            if (top != 0 && perTop[top] >= kTreeWindows) {
              overflow[top] = true;
              continue;
            }
            ask(child, top);
          }
        }
        if (isTop) {
          Learnt& l = out[a.window];
          l.there = true;
          l.mapped = n.mapped;
          l.x = n.x;
          l.y = n.y;
          l.width = n.width;
          l.height = n.height;
          l.border = n.border;
          l.copyable = n.copyable;
        }
      } else if (!isTop) {
        forget(a.window);  // gone meanwhile, or not in a tree that is kept
      }
      std::free(attributes);
      std::free(geometry);
      std::free(tree);
      std::free(pid);
      std::free(wmState);
    }
    for (const Client& cl : clients) {
      if (auto* reply = xcb_res_query_client_ids_reply(c, cl.ids, nullptr)) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0; xcb_res_client_id_value_next(&it)) {
          if (it.data->spec.mask == XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID && it.data->length >= 4) {
            pidOfClient[cl.base] = static_cast<int32_t>(*xcb_res_client_id_value_value(it.data));
          }
        }
        std::free(reply);
      }
    }
    // A window's application: its client's process, or the one _NET_WM_PID names; or it is listed.
    for (const ::Window w : learnt) {
      const auto at = nodes_.find(w);
      if (at == nodes_.end()) continue;
      Node& n = at->second;
      const auto process = pidOfClient.find(static_cast<uint32_t>(w) & ~clientMask_);
      const bool byClient = process != pidOfClient.end() && process->second != 0 &&
                            std::find(apps.begin(), apps.end(), process->second) != apps.end();
      n.own = !contains(filter_.exceptingWindows, w) && (n.own || byClient || contains(filter_.excludedWindows, w));
      n.clientOwn = byClient;
      n.known = true;
    }
  }
  // Nodes asked for but never learnt (the tree was too big) stay unknown: they count as left out.
  for (const auto& [top, over] : overflow) {
    if (const auto at = nodes_.find(top); over && at != nodes_.end()) at->second.own = true;
  }
  if (!x11::reclaim(display_)) lost_ = true;
  return out;
}

void X11DisplayGrabber::prepare(const std::vector<XEvent>& events) {
  learnt_.clear();
  if (!compose_ || lost_) return;
  // A window the same events destroy is not asked about: it is known not to be there.
  std::unordered_map<::Window, bool> tops;  // by window: destroyed after its last map
  std::vector<::Window> inner = std::exchange(toLearn_, {});
  std::unordered_map<::Window, bool> destroyed;
  for (const XEvent& e : events) {
    if (e.type == MapNotify && e.xmap.event == root_) {
      const TopLevel* t = find(e.xmap.window);
      if (t == nullptr || !t->treeKnown) tops[e.xmap.window] = false;
      destroyed.erase(e.xmap.window);
    } else if (e.type == DestroyNotify) {
      if (const auto it = tops.find(e.xdestroywindow.window); it != tops.end()) it->second = true;
      destroyed[e.xdestroywindow.window] = true;
    } else if (e.type == CreateNotify && e.xcreatewindow.parent != root_ && nodes_.count(e.xcreatewindow.parent)) {
      // Windows made inside a kept tree: their changes are to be reported, their application known.
      inner.push_back(e.xcreatewindow.window);
    } else if (e.type == ReparentNotify && e.xreparent.parent != root_ && nodes_.count(e.xreparent.parent) &&
               !nodes_.count(e.xreparent.window)) {
      inner.push_back(e.xreparent.window);
    } else if (e.type == PropertyNotify && nodes_.count(e.xproperty.window) &&
               (e.xproperty.atom == pidAtom_ || e.xproperty.atom == wmStateAtom_ || e.xproperty.atom == wmClassAtom_)) {
      // What says whose a window is may change while the take runs.
      inner.push_back(e.xproperty.window);
    }
  }
  std::vector<::Window> ask;
  for (const auto& [window, gone] : tops) {
    if (gone) {
      learnt_[window] = Learnt{};
    } else {
      ask.push_back(window);
    }
  }
  std::erase_if(inner, [&](::Window w) { return destroyed.count(w) != 0; });
  std::sort(inner.begin(), inner.end());
  inner.erase(std::unique(inner.begin(), inner.end()), inner.end());
  if (!ask.empty() || !inner.empty()) learnt_.merge(learn(ask, inner));
}

void X11DisplayGrabber::watch() {
  // Every top-level window keeps its own picture, so what lies under a left-out window is known. What
  // each picture holds from before is not: none is shown until its application has painted it all (so
  // the pictures may be made before the server is held, which takes it a while with many windows).
  XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
  // Nothing changes while the list is read: the events from here on tell every change after it.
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
    t.treeKnown = true;
    add(t);
    TopLevel& added = stack_.back();
    Region holes = assess(added, added.left);
    added.holes = holes;
    if (!added.mapped) added.left = false;
  }
  for (TopLevel& t : stack_) madeFromScreen(t, true);
  settle();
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
  if (it->holes != nullptr) XDestroyRegion(it->holes);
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

Region rectangle(int x, int y, int width, int height) {
  const Region r = XCreateRegion();
  XRectangle rect{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(std::max(width, 0)),
                  static_cast<unsigned short>(std::max(height, 0))};
  XUnionRectWithRegion(&rect, r, r);
  return r;
}

bool empty(Region r) {
  return r == nullptr || XEmptyRegion(r);
}

}  // namespace

void X11DisplayGrabber::madeFromScreen(TopLevel& t, bool whole) {
  if (!t.mapped || t.left || !t.copyable) return;
  if (whole) {
    addStale(t, rectangle(0, 0, t.width, t.height));
    return;
  }
  // What the screen may have shown of a left-out window where the picture lies: the left-out windows
  // themselves, above or below, and the parts of other pictures that may still hold one.
  const Region covered = XCreateRegion();
  const auto meets = [&](const TopLevel& o) {
    return o.x < t.x + t.width && t.x < o.x + o.width && o.y < t.y + t.height && t.y < o.y + o.height;
  };
  for (const TopLevel& o : stack_) {
    if (&o == &t || !o.mapped || !meets(o)) continue;
    if (o.left) {
      XRectangle r{static_cast<short>(o.x), static_cast<short>(o.y), static_cast<unsigned short>(o.width),
                   static_cast<unsigned short>(o.height)};
      XUnionRectWithRegion(&r, covered, covered);
      continue;
    }
    for (const Region part : {o.stale, o.holes}) {
      if (part == nullptr) continue;
      XOffsetRegion(part, o.x, o.y);
      XUnionRegion(covered, part, covered);
      XOffsetRegion(part, -o.x, -o.y);
    }
  }
  const Region frame = rectangle(t.x, t.y, t.width, t.height);
  XIntersectRegion(covered, frame, covered);
  XDestroyRegion(frame);
  XOffsetRegion(covered, -t.x, -t.y);
  if (XEmptyRegion(covered) && t.stale != nullptr) {
    // Only what the application draws from here on counts as painted.
    t.quietUntil = std::max(t.quietUntil, handling_ != 0 ? handling_ : NextRequest(display_) - 1);
    rearm(t);
  }
  addStale(t, covered);
}

void X11DisplayGrabber::addStale(TopLevel& t, Region r) {
  if (XEmptyRegion(r)) {
    XDestroyRegion(r);
    return;
  }
  if (t.painted != nullptr) XSubtractRegion(t.painted, r, t.painted);
  if (t.stale == nullptr) {
    t.stale = r;
  } else {
    XUnionRegion(t.stale, r, t.stale);
    XDestroyRegion(r);
  }
  t.stale = coarsened(t.stale);
  if (t.painted == nullptr) t.painted = XCreateRegion();
  // Only what the application draws from here on counts as painted: the reports that come with the
  // change that made the stale parts, as the server handles it, carry that event's request serial;
  // those of a new damage (it holds the whole window) carry the request that made it. When the grabber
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
    // application may have painted while its reports did not count: it is asked to paint again, every
    // window of its tree (all of each: a window whose background is none keeps its pixels, only
    // exposure is asked for).
    XDamageSubtract(display_, t->damage, None, None);
    std::vector<::Window> tree{w};
    for (size_t i = 0; i < tree.size() && i < kTreeWindows; ++i) {
      XClearArea(display_, tree[i], 0, 0, 0, 0, True);
      if (const auto at = nodes_.find(tree[i]); at != nodes_.end()) {
        for (const ::Window c : at->second.children) {
          if (const auto child = nodes_.find(c); child != nodes_.end() && child->second.mapped) tree.push_back(c);
        }
      }
    }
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
  if (t.painted != nullptr) XDestroyRegion(t.painted);
  t.damage = 0;
  t.stale = nullptr;
  t.painted = nullptr;
  t.rearmDue = false;
}

// ---- the windows inside top-levels ----

::Window X11DisplayGrabber::topOf(::Window window) const {
  for (size_t depth = 0; depth < kTreeWindows; ++depth) {
    const auto at = nodes_.find(window);
    if (at == nodes_.end()) return 0;
    if (at->second.parent == root_) return window;
    window = at->second.parent;
  }
  return 0;
}

bool X11DisplayGrabber::rectIn(::Window window, ::Window top, XRectangle& r) const {
  // Where a window lies in its top-level's picture: its place, and the border of each window it is in.
  const auto self = nodes_.find(window);
  if (self == nodes_.end()) return false;
  int x = 0, y = 0;
  size_t depth = 0;
  for (::Window at = window; at != top; ++depth) {
    if (depth >= kTreeWindows) return false;
    const auto n = nodes_.find(at);
    if (n == nodes_.end() || n->second.parent == root_ || n->second.parent == 0) return false;
    const auto parent = nodes_.find(n->second.parent);
    if (parent == nodes_.end()) return false;
    x += n->second.x + parent->second.border;
    y += n->second.y + parent->second.border;
    at = n->second.parent;
  }
  r = XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(self->second.width),
                 static_cast<unsigned short>(self->second.height)};
  return true;
}

Region X11DisplayGrabber::assess(const TopLevel& t, bool& whole) const {
  // Left out whole: the window, or its client (the window itself or the first window inside it that
  // carries WM_STATE, as a window manager's frame holds it), is a left-out application's. Any other
  // left-out window inside is a hole in its picture; so is a window not yet asked about.
  const Region holes = XCreateRegion();
  const auto top = nodes_.find(t.window);
  if (top == nodes_.end() || !t.treeKnown) {
    whole = t.left;
    return holes;
  }
  whole = top->second.own;
  if (!whole && !top->second.wmState) {
    std::vector<::Window> level{t.window};
    for (size_t i = 0; i < level.size() && i < kTreeWindows; ++i) {
      const auto n = nodes_.find(level[i]);
      if (n == nodes_.end()) continue;
      if (i > 0 && n->second.wmState) {
        whole = !n->second.known || n->second.own;
        break;
      }
      level.insert(level.end(), n->second.children.begin(), n->second.children.end());
    }
  }
  struct At {
    ::Window window;
    int x, y;  // its parent's inside, in the top-level's pixels
  };
  std::vector<At> pending;
  for (const ::Window c : top->second.children) pending.push_back(At{c, t.border, t.border});
  for (size_t i = 0; i < pending.size() && i < kTreeWindows; ++i) {
    const At at = pending[i];
    const auto n = nodes_.find(at.window);
    if (n == nodes_.end() || !n->second.mapped) continue;
    const Node& node = n->second;
    if (!node.known || node.own) {
      // A window whose size is not known yet may lie anywhere in its top-level.
      XRectangle r =
          node.sized ? XRectangle{static_cast<short>(at.x + node.x), static_cast<short>(at.y + node.y),
                                  static_cast<unsigned short>(node.width), static_cast<unsigned short>(node.height)}
                     : XRectangle{0, 0, static_cast<unsigned short>(t.width), static_cast<unsigned short>(t.height)};
      XUnionRectWithRegion(&r, holes, holes);
      continue;
    }
    for (const ::Window c : node.children) {
      pending.push_back(At{c, at.x + node.x + node.border, at.y + node.y + node.border});
    }
  }
  return holes;
}

void X11DisplayGrabber::reckon(::Window topWindow) {
  TopLevel* t = find(topWindow);
  if (t == nullptr) return;
  bool whole = false;
  const Region holes = assess(*t, whole);
  const Region before = t->holes;
  t->holes = holes;
  if (!t->mapped) {
    t->left = false;
    if (before != nullptr) XDestroyRegion(before);
    return;
  }
  if (whole && !t->left) {
    t->left = true;
    forgetStale(*t, false);
  } else if (!whole && t->left) {
    // Its picture holds what the left-out application painted.
    t->left = false;
    madeFromScreen(*t, true);
  }
  if (before != nullptr) {
    // Where a left-out window lay inside it, its pixels may stay until painted over.
    XSubtractRegion(before, holes, before);
    if (!t->left) {
      addStale(*t, before);
    } else {
      XDestroyRegion(before);
    }
  }
}

void X11DisplayGrabber::forget(::Window window) {
  const auto at = nodes_.find(window);
  if (at == nodes_.end()) return;
  if (const auto parent = nodes_.find(at->second.parent); parent != nodes_.end()) {
    std::erase(parent->second.children, window);
  }
  std::vector<::Window> gone{window};
  for (size_t i = 0; i < gone.size(); ++i) {
    const auto n = nodes_.find(gone[i]);
    if (n == nodes_.end()) continue;
    gone.insert(gone.end(), n->second.children.begin(), n->second.children.end());
    nodes_.erase(n);
  }
}

void X11DisplayGrabber::innerChanged(::Window top) {
  // The server reports what a change inside a window uncovers as damage, though nothing may have been
  // drawn: reports of this instant tell no painting, and the application is asked to paint again.
  TopLevel* t = find(top);
  if (t == nullptr) return;
  if (t->stale != nullptr) {
    t->quietUntil = std::max(t->quietUntil, handling_);
    rearm(*t);
  }
  reckon(top);
}

void X11DisplayGrabber::reparented(::Window window, ::Window parent, int x, int y) {
  // Told once by each window watching (the root, the old parent, the new one): done once.
  const auto at = nodes_.find(window);
  int width = 1, height = 1;
  bool sized = at != nodes_.end() && at->second.sized;
  if (at != nodes_.end()) {
    width = at->second.width;
    height = at->second.height;
  }
  if (parent != root_) {
    if (const auto it = position(window); it != stack_.end()) {
      if (it->sized) {
        width = it->width;
        height = it->height;
        sized = true;
      }
      forgetStale(*it, false);
      dropPicture(*it);
      remove(it);
    }
  }
  const ::Window oldTop = at != nodes_.end() ? topOf(window) : 0;
  const auto into = nodes_.find(parent);
  if (at != nodes_.end() && at->second.parent == parent) {
    at->second.x = x;
    at->second.y = y;
    return;
  }
  if (at != nodes_.end() && parent != root_ && into == nodes_.end()) {
    // Into a window whose tree is not kept: learnt when that tree is.
    forget(window);
    if (oldTop != 0 && oldTop != window) innerChanged(oldTop);
    return;
  }
  if (at != nodes_.end()) {
    if (const auto old = nodes_.find(at->second.parent); old != nodes_.end()) {
      std::erase(old->second.children, window);
    }
    at->second.parent = parent;
    at->second.x = x;
    at->second.y = y;
  } else if (parent != root_ && into != nodes_.end()) {
    Node n;
    n.parent = parent;
    n.x = x;
    n.y = y;
    nodes_[window] = n;
    toLearn_.push_back(window);
  }
  if (parent == root_) {
    if (find(window) == nullptr) {
      TopLevel t;
      t.window = window;
      t.x = x;
      t.y = y;
      t.width = width;
      t.height = height;
      t.sized = sized;
      t.treeKnown = at != nodes_.end() && at->second.watched;
      add(t);  // sized once mapped
    }
  } else if (into != nodes_.end()) {
    nodes_[window].sized = sized;
    nodes_[window].width = width;
    nodes_[window].height = height;
    into->second.children.push_back(window);
    innerChanged(topOf(parent));
  }
  if (oldTop != 0 && oldTop != window) innerChanged(oldTop);
}

void X11DisplayGrabber::handleInner(const XEvent& e) {
  const ::Window watcher = e.xany.window;
  const ::Window top = topOf(watcher);
  switch (e.type) {
    case CreateNotify: {
      const XCreateWindowEvent& c = e.xcreatewindow;
      if (nodes_.count(c.window) != 0) break;  // learnt already
      Node n;
      n.parent = watcher;
      n.x = c.x;
      n.y = c.y;
      n.border = c.border_width;
      n.width = c.width + 2 * c.border_width;
      n.height = c.height + 2 * c.border_width;
      n.sized = true;
      Node& parent = nodes_[watcher];
      // Made by the client that made its parent: the same application, until learnt.
      if (parent.known &&
          (static_cast<uint32_t>(c.window) & ~clientMask_) == (static_cast<uint32_t>(watcher) & ~clientMask_)) {
        n.known = true;
        n.clientOwn = parent.clientOwn;
        n.own = !contains(filter_.exceptingWindows, c.window) &&
                (parent.clientOwn || contains(filter_.excludedWindows, c.window));
      }
      parent.children.push_back(c.window);
      nodes_[c.window] = n;
      toLearn_.push_back(c.window);
      break;
    }
    case DestroyNotify: {
      if (nodes_.count(e.xdestroywindow.window) == 0) break;
      forget(e.xdestroywindow.window);
      innerChanged(top);
      break;
    }
    case MapNotify:
    case UnmapNotify: {
      const auto at = nodes_.find(e.type == MapNotify ? e.xmap.window : e.xunmap.window);
      if (at == nodes_.end()) break;
      at->second.mapped = e.type == MapNotify;
      innerChanged(top);
      break;
    }
    case ConfigureNotify:
    case GravityNotify: {
      const ::Window w = e.type == ConfigureNotify ? e.xconfigure.window : e.xgravity.window;
      const auto at = nodes_.find(w);
      if (at == nodes_.end()) break;
      XRectangle was{};
      const bool placed = at->second.sized && rectIn(w, top, was);
      if (e.type == ConfigureNotify) {
        const XConfigureEvent& c = e.xconfigure;
        at->second.x = c.x;
        at->second.y = c.y;
        at->second.border = c.border_width;
        at->second.width = c.width + 2 * c.border_width;
        at->second.height = c.height + 2 * c.border_width;
        at->second.sized = true;
      } else {
        at->second.x = e.xgravity.x;
        at->second.y = e.xgravity.y;
      }
      TopLevel* t = find(top);
      XRectangle now{};
      if (t != nullptr && placed && rectIn(w, top, now) && (t->stale != nullptr || t->holes != nullptr)) {
        // The server copies a moved window's pixels (and those of the windows inside it) to its new
        // place: what was not painted there, or was a left-out window's, goes along; a resized one's
        // pixels go where its gravity puts them.
        const Region from = rectangle(was.x, was.y, was.width, was.height);
        const Region carried = XCreateRegion();
        if (t->stale != nullptr) XUnionRegion(carried, t->stale, carried);
        if (t->holes != nullptr) XUnionRegion(carried, t->holes, carried);
        XIntersectRegion(carried, from, carried);
        XDestroyRegion(from);
        if (!XEmptyRegion(carried)) {
          const Region to = rectangle(now.x, now.y, now.width, now.height);
          if (now.width == was.width && now.height == was.height) {
            XOffsetRegion(carried, now.x - was.x, now.y - was.y);
            XIntersectRegion(carried, to, carried);
          } else {
            XUnionRegion(carried, to, carried);
          }
          XDestroyRegion(to);
          addStale(*t, carried);
        } else {
          XDestroyRegion(carried);
        }
      }
      innerChanged(top);
      break;
    }
    case ReparentNotify:
      reparented(e.xreparent.window, e.xreparent.parent, e.xreparent.x, e.xreparent.y);
      break;
    case PropertyNotify:
      // Learnt again with the events (prepare).
      if (e.xproperty.atom == pidAtom_ || e.xproperty.atom == wmStateAtom_ || e.xproperty.atom == wmClassAtom_) {
        reckon(topOf(e.xproperty.window));
      }
      break;
    default:
      break;
  }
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
    if (d.serial <= it->quietUntil || it->stale == nullptr) return true;
    // The stale parts count as painted once painting has covered them all: an application may copy
    // what it has not painted yet within its window (as it scrolls), which is reported as painting.
    XRectangle r{static_cast<short>(d.area.x + it->border), static_cast<short>(d.area.y + it->border), d.area.width,
                 d.area.height};
    XUnionRectWithRegion(&r, it->painted, it->painted);
    XIntersectRegion(it->painted, it->stale, it->painted);
    const Region unpainted = XCreateRegion();
    XSubtractRegion(it->stale, it->painted, unpainted);
    if (XEmptyRegion(unpainted)) forgetStale(*it, false);
    XDestroyRegion(unpainted);
    return true;
  }
  if (e.xany.window != root_) {
    if (nodes_.count(e.xany.window) != 0) handleInner(e);
    return false;
  }
  switch (e.type) {
    case CreateNotify: {
      const XCreateWindowEvent& c = e.xcreatewindow;
      if (find(c.window) != nullptr) break;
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
      forget(e.xdestroywindow.window);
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
      if (const auto at = nodes_.find(t->window); at != nodes_.end()) at->second.mapped = true;
      if (!t->mapped) {
        dropPicture(*t);  // the picture is made anew
        Learnt l;
        if (const auto it = learnt_.find(t->window); it != learnt_.end()) {
          l = it->second;
        } else if (!t->treeKnown) {
          l = learn({t->window})[t->window];
        }
        if (lost_) break;
        t->mapped = true;
        if (l.there) {
          t->copyable = l.copyable;
          t->treeKnown = true;
          if (!t->sized) {
            t->x = l.x;
            t->y = l.y;
            t->width = l.width;
            t->height = l.height;
            t->border = l.border;
            t->sized = true;
          }
        } else if (const auto at = nodes_.find(t->window); t->treeKnown && at != nodes_.end()) {
          t->copyable = at->second.copyable;
          if (!t->sized && at->second.sized) {
            t->width = at->second.width;
            t->height = at->second.height;
            t->border = at->second.border;
            t->sized = true;
          }
        } else {
          t->copyable = false;
        }
        const Region before = t->holes;
        t->holes = assess(*t, t->left);
        if (before != nullptr) XDestroyRegion(before);
        // The window's picture is made anew, from the screen where it lies.
        if (t->left) forgetStale(*t, false);
        madeFromScreen(*t, false);
      }
      break;
    }
    case UnmapNotify: {
      TopLevel* t = find(e.xunmap.window);
      if (t == nullptr) break;
      if (const auto at = nodes_.find(t->window); at != nodes_.end()) at->second.mapped = false;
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
      if (const auto at = nodes_.find(c.window); at != nodes_.end()) {
        at->second.x = c.x;
        at->second.y = c.y;
        at->second.border = c.border_width;
        at->second.width = c.width + 2 * c.border_width;
        at->second.height = c.height + 2 * c.border_width;
        at->second.sized = true;
      }
      const int width = c.width + 2 * c.border_width, height = c.height + 2 * c.border_width;
      const bool resized = width != t->width || height != t->height || c.border_width != t->border;
      const XRectangle was = frameOf(*t);
      t->x = c.x;
      t->y = c.y;
      t->width = width;
      t->height = height;
      t->border = c.border_width;
      t->sized = true;
      const bool hadStale = t->stale != nullptr || t->holes != nullptr;
      restack(c.window, c.above);
      t = find(c.window);
      if (t == nullptr) break;
      if (t->mapped) uncovered(was, frameOf(*t), t->window);
      if (resized) dropPicture(*t);
      if (!resized || !t->mapped || t->left) break;
      // A resized picture is made anew; where the old one's parts went depends on the window's
      // gravity, so a picture that held stale parts is stale all over until painted.
      madeFromScreen(*t, hadStale);
      reckon(t->window);
      break;
    }
    case ReparentNotify:
      reparented(e.xreparent.window, e.xreparent.parent, e.xreparent.x, e.xreparent.y);
      break;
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
    if (t.stale == nullptr && empty(t.holes)) XUnionRectWithRegion(&inside, hidden, hidden);
  }
  XDestroyRegion(hidden);
  // Bottom to top, each window's own picture over what lies below it.
  for (auto it = shownAtAll.rbegin(); it != shownAtAll.rend(); ++it) {
    TopLevel& t = **it;
    Region shown = nullptr;
    if (t.stale != nullptr || !empty(t.holes)) {
      // What the application has not painted since its picture was made does not count, nor do the
      // windows of a left-out application inside it.
      shown = rectangle(0, 0, t.width, t.height);
      if (t.stale != nullptr) XSubtractRegion(shown, t.stale, shown);
      if (t.holes != nullptr) XSubtractRegion(shown, t.holes, shown);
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
  // of yet, say whether the picture named had been made anew (mapped again on the root, or resized)
  // from what the screen showed then, or whether a window inside it that may be a left-out
  // application's (or a hole) came or moved. A window put into another has no picture of its own; one
  // put back on the root gets one only as it is mapped there.
  struct Look {
    X11DisplayGrabber* self;
    std::vector<::Window> changed;
  } look{this, {}};
  const auto visit = [](::Display*, XEvent* e, XPointer arg) -> Bool {
    auto* l = reinterpret_cast<Look*>(arg);
    ::Window w = 0;
    if (e->type == MapNotify && e->xmap.event == l->self->root_) {
      w = e->xmap.window;
    } else if (e->type == ConfigureNotify && e->xconfigure.event == l->self->root_) {
      const TopLevel* t = l->self->find(e->xconfigure.window);
      const XConfigureEvent& c = e->xconfigure;
      if (t != nullptr && (c.width + 2 * c.border_width != t->width || c.height + 2 * c.border_width != t->height)) {
        w = c.window;
      }
    } else if ((e->type == MapNotify || e->type == ReparentNotify || e->type == ConfigureNotify ||
                e->type == GravityNotify) &&
               e->xany.window != l->self->root_) {
      const ::Window top = l->self->topOf(e->xany.window);
      const ::Window inner = e->type == MapNotify         ? e->xmap.window
                             : e->type == ReparentNotify  ? e->xreparent.window
                             : e->type == ConfigureNotify ? e->xconfigure.window
                                                          : e->xgravity.window;
      const auto n = l->self->nodes_.find(inner);
      const TopLevel* t = l->self->find(top);
      const bool harmless =
          n != l->self->nodes_.end() && n->second.known && !n->second.own && t != nullptr && empty(t->holes);
      if (top != 0 && !harmless) w = top;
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
      // What came meanwhile is handled first with the server free: a busy desktop may have sent many
      // events, and handling them keeps every client waiting while it is held.
      readEvents();
      if (lost_ || !x11::reclaim(display_)) {
        lost_ = true;
        return false;
      }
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
