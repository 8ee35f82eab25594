// A minimal X client for tests: one top-level window whose WM_CLASS class is the first argument
// and whose _NET_WM_PID is this process. Runs until killed or told to exit.
//
//   x11_test_client CLASS [--title T] [--type TYPE] [--opacity A] [--above] [--geometry WxH+X+Y]
//                  [--bars [--animate [--fps N]] [--paint-after MS]] [--cursor NAME] [--background RRGGBB]
//                  [--pid-after MS] [--popup WxH+X+Y] [--second WxH+X+Y]
//                  [--child WxH+X+Y [--child-background RRGGBB|none]] [--socket WxH+X+Y]
//                  [--no-pid]
//
// With --bars the window paints eight vertical colour bars (white, yellow, cyan, green, magenta, red,
// blue, black) across its width whenever it is exposed; with --animate as well they move on by one bar
// five times a second, for a picture that keeps changing. --fps N redraws them N times a second at the
// same speed, moving smoothly (a fraction of a bar each time) as scrolled content does.
// --paint-after MS leaves the window unpainted for MS milliseconds after it starts, as a slow
// application does; exposures before then are answered once the time has come.
// --cursor NAME shows the Adwaita theme's cursor of that name (at the display's default cursor
// size) over the window. --background gives the window's background (hex, or "none" for none, as
// toolkits that paint every pixel themselves set it), white unless given. --no-pid leaves _NET_WM_PID
// out for good, as clients that do not label their windows do.
// --pid-after MS sets _NET_WM_PID only MS milliseconds after the window is mapped. Windows of the
// same client without _NET_WM_PID, in the window's background: --popup maps an override-redirect
// window (a menu), --second a second top-level of the same class. --child makes a child window at
// that place inside the window (background white, or as --child-background gives), --socket an
// empty grey child for "embed".
//
// Commands on standard input, one a line: "title T", "type TYPE", "opacity A" (0 to 1),
// "move X Y", "resize W H", "raise", "unmap", "iconify" (minimised through the window manager; "map"
// brings it back), "map", "mark on|off", "child-move X Y" (the child
// window), "scroll N" (the window copies its own content N pixels up, as a scrolling view does),
// "embed CLASS" (reparents the client window of that WM_CLASS class into the socket, as XEmbed
// does), "popup WxH+X+Y" and "second WxH+X+Y [MS]" (as --popup and --second, now; the second window
// labelled with _NET_WM_PID MS milliseconds later when MS is given), "exit". "mark on" paints a
// mid-grey block (0x808080, a colour no bar has) over the top left quarter of the bars at once and
// at every redraw, until "mark off": a change a viewer of the window can tell apart from the motion. TYPE is one of
// normal, dialog, utility, dock, desktop, menu, tooltip, notification; a type is set before the window is mapped, or by
// a later command, which maps the window anew so that the window manager reads it again. The window's position is that
// of its client area (static gravity), whatever the frame.
//
// A window mapped while the window manager is still starting can slip past it and stay unmanaged
// for good (openbox drops it), so while a window manager runs and the window is wanted on screen
// but not yet reparented into a frame, it is withdrawn and mapped again every half second.
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

Display* d = nullptr;
Window w = 0;
Window child = 0, socket = 0;

Atom atom(const char* name) {
  return XInternAtom(d, name, False);
}

void setTitle(const std::string& title) {
  XChangeProperty(d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XStoreName(d, w, title.c_str());
}

bool setType(const std::string& type) {
  static const char* const kTypes[] = {"normal",  "dialog", "utility", "dock",
                                       "desktop", "menu",   "tooltip", "notification"};
  for (const char* t : kTypes) {
    if (type != t) continue;
    std::string name = "_NET_WM_WINDOW_TYPE_" + type;
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const long value = static_cast<long>(atom(name.c_str()));
    XChangeProperty(d, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    return true;
  }
  return false;
}

void setOpacity(double alpha) {
  if (alpha < 0) alpha = 0;
  if (alpha > 1) alpha = 1;
  const long value = static_cast<long>(alpha * 4294967295.0);
  XChangeProperty(d, w, atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
}

void setAbove() {
  const long value = static_cast<long>(atom("_NET_WM_STATE_ABOVE"));
  XChangeProperty(d, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
}

int barShift = 0;     // how many steps --animate has moved the bars on
bool marked = false;  // the grey block is drawn over the bars
int barSteps = 1;     // steps a bar moves by its own width

// Eight bars of equal width, in the classic order, moved left by barShift steps and wrapping round.
void paintBars() {
  static const unsigned long kColours[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                           0xff00ff, 0xff0000, 0x0000ff, 0x000000};
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return;
  GC gc = XCreateGC(d, w, 0, nullptr);
  const long total = 8L * barSteps;  // positions across the width
  const auto x = [&](long position) { return static_cast<int>(a.width * position / total); };
  const auto fill = [&](int x0, int x1) {
    XFillRectangle(d, w, gc, x0, 0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(a.height));
  };
  for (int c = 0; c < 8; ++c) {
    XSetForeground(d, gc, kColours[c]);
    const long from = ((c * barSteps - barShift) % total + total) % total, to = from + barSteps;
    if (to <= total) {
      fill(x(from), x(to));
    } else {
      fill(x(from), a.width);
      fill(0, x(to - total));
    }
  }
  if (marked) {
    XSetForeground(d, gc, 0x808080);
    XFillRectangle(d, w, gc, 0, 0, static_cast<unsigned>(a.width / 4), static_cast<unsigned>(a.height / 4));
  }
  XFreeGC(d, gc);
  XFlush(d);
}

bool windowManagerRunning() {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool ok = XGetWindowProperty(d, DefaultRootWindow(d), atom("_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW,
                                     &type, &format, &n, &after, &data) == Success &&
                  n > 0;
  if (data) XFree(data);
  return ok;
}

// The client window of that class: a child of the root, or inside a window manager's frame.
Window windowOfClass(const std::string& cls) {
  std::vector<Window> pending{DefaultRootWindow(d)};
  for (size_t i = 0; i < pending.size() && i < 4096; ++i) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, pending[i], &root, &parent, &children, &n)) continue;
    for (unsigned k = 0; k < n; ++k) {
      XClassHint hint{};
      if (children[k] != w && XGetClassHint(d, children[k], &hint)) {
        const bool match = hint.res_class != nullptr && cls == hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (match) {
          const Window found = children[k];
          XFree(children);
          return found;
        }
      }
      pending.push_back(children[k]);
    }
    if (children) XFree(children);
  }
  return 0;
}

// A window of this client without _NET_WM_PID, in the main window's background.
Window plainWindow(const char* geometry, bool overrideRedirect, const std::string& cls, unsigned long background,
                   bool noBackground) {
  int x = 0, y = 0;
  unsigned width = 100, height = 100;
  XParseGeometry(geometry, &x, &y, &width, &height);
  XSetWindowAttributes a{};
  a.background_pixel = background;
  a.override_redirect = overrideRedirect ? True : False;
  const Window p = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  if (noBackground) XSetWindowBackgroundPixmap(d, p, None);
  XClassHint hint{};
  std::string name = "tal-test";
  std::string klass = cls;
  hint.res_name = name.data();
  hint.res_class = klass.data();
  XSetClassHint(d, p, &hint);
  XSizeHints size{};
  size.flags = USPosition | USSize | PWinGravity;
  size.x = x;
  size.y = y;
  size.width = static_cast<int>(width);
  size.height = static_cast<int>(height);
  size.win_gravity = StaticGravity;
  XSetWMNormalHints(d, p, &size);
  XMapWindow(d, p);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cls = argc > 1 ? argv[1] : "TalTestClient";
  std::string title = cls, type;
  std::string opacity;
  bool above = false;
  bool bars = false;
  bool animate = false;
  int fps = 5;
  int paintAfterMs = 0;
  int x = 10, y = 10;
  unsigned int width = 200, height = 100;
  std::string cursorName;
  unsigned long background = 0xffffff;
  bool noBackground = false;
  bool labelled = true;
  int pidAfterMs = -1;
  std::string popup, second, childGeometry, socketGeometry;
  unsigned long childBackground = 0xffffff;
  bool childNoBackground = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--title" && hasValue) {
      title = argv[++i];
    } else if (a == "--type" && hasValue) {
      type = argv[++i];
    } else if (a == "--opacity" && hasValue) {
      opacity = argv[++i];
    } else if (a == "--above") {
      above = true;
    } else if (a == "--bars") {
      bars = true;
    } else if (a == "--animate") {
      animate = true;
    } else if (a == "--paint-after" && hasValue) {
      paintAfterMs = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--fps" && hasValue) {
      fps = std::clamp(std::atoi(argv[++i]), 1, 1000);
    } else if (a == "--cursor" && hasValue) {
      cursorName = argv[++i];
    } else if (a == "--background" && hasValue) {
      const std::string value = argv[++i];
      noBackground = value == "none";
      background = noBackground ? 0 : std::strtoul(value.c_str(), nullptr, 16);
    } else if (a == "--geometry" && hasValue) {
      XParseGeometry(argv[++i], &x, &y, &width, &height);
    } else if (a == "--pid-after" && hasValue) {
      pidAfterMs = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--popup" && hasValue) {
      popup = argv[++i];
    } else if (a == "--second" && hasValue) {
      second = argv[++i];
    } else if (a == "--child" && hasValue) {
      childGeometry = argv[++i];
    } else if (a == "--child-background" && hasValue) {
      const std::string value = argv[++i];
      childNoBackground = value == "none";
      childBackground = childNoBackground ? 0 : std::strtoul(value.c_str(), nullptr, 16);
    } else if (a == "--socket" && hasValue) {
      socketGeometry = argv[++i];
    } else if (a == "--no-pid") {
      labelled = false;
    }
  }
  d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, background);
  if (noBackground) XSetWindowBackgroundPixmap(d, w, None);
  XClassHint hint{};
  std::string name = "tal-test";
  hint.res_name = name.data();
  hint.res_class = cls.data();
  XSetClassHint(d, w, &hint);
  XSizeHints size{};
  size.flags = USPosition | USSize | PWinGravity;
  size.x = x;
  size.y = y;
  size.width = static_cast<int>(width);
  size.height = static_cast<int>(height);
  size.win_gravity = StaticGravity;
  XSetWMNormalHints(d, w, &size);
  const long pid = static_cast<long>(::getpid());
  if (pidAfterMs < 0 && labelled) {
    XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  const auto makeChild = [&](const std::string& geometry, unsigned long colour, bool none) {
    int cx = 0, cy = 0;
    unsigned cw = 50, ch = 50;
    XParseGeometry(geometry.c_str(), &cx, &cy, &cw, &ch);
    const Window c = XCreateSimpleWindow(d, w, cx, cy, cw, ch, 0, 0, colour);
    if (none) XSetWindowBackgroundPixmap(d, c, None);
    XMapWindow(d, c);
    return c;
  };
  if (!childGeometry.empty()) child = makeChild(childGeometry, childBackground, childNoBackground);
  if (!socketGeometry.empty()) socket = makeChild(socketGeometry, 0x808080, false);
  setTitle(title);
  if (!type.empty()) setType(type);
  if (!opacity.empty()) setOpacity(std::atof(opacity.c_str()));
  if (above) setAbove();
  if (!cursorName.empty()) {
    XcursorImage* image = XcursorLibraryLoadImage(cursorName.c_str(), "Adwaita", XcursorGetDefaultSize(d));
    if (image == nullptr) {
      std::fprintf(stderr, "no cursor %s\n", cursorName.c_str());
      return 1;
    }
    XDefineCursor(d, w, XcursorImageLoadCursor(d, image));
    XcursorImageDestroy(image);
  }
  XSelectInput(d, w, StructureNotifyMask | (bars ? ExposureMask : 0));
  XMapWindow(d, w);
  if (!popup.empty()) plainWindow(popup.c_str(), true, cls, background, noBackground);
  if (!second.empty()) plainWindow(second.c_str(), false, cls, background, noBackground);
  XFlush(d);
  // Windows to be labelled with _NET_WM_PID, and when.
  std::vector<std::pair<Window, std::chrono::steady_clock::time_point>> labels;
  if (pidAfterMs >= 0) labels.emplace_back(w, std::chrono::steady_clock::now() + std::chrono::milliseconds(pidAfterMs));

  barSteps = std::max(1, fps / 5);
  const auto period = std::chrono::microseconds(1'000'000 / fps);
  auto nextShift = std::chrono::steady_clock::now() + period;
  auto nextRemap = std::chrono::steady_clock::now();
  bool framed = false;
  bool wantMapped = true;
  bool readInput = true;
  std::string pending;
  const auto paintFrom = std::chrono::steady_clock::now() + std::chrono::milliseconds(paintAfterMs);
  bool exposedEarly = false;  // an exposure that came before the window was to be painted
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ReparentNotify && e.xreparent.window == w) framed = e.xreparent.parent != DefaultRootWindow(d);
      if (bars && e.type == Expose && e.xexpose.count == 0) {
        if (std::chrono::steady_clock::now() < paintFrom) {
          exposedEarly = true;
        } else {
          paintBars();
        }
      }
    }
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {readInput ? 0 : -1, POLLIN, 0}};
    // The bars move on a fixed beat, whatever events come in between.
    const auto now = std::chrono::steady_clock::now();
    int timeout = animate ? static_cast<int>(std::max<int64_t>(
                                0, std::chrono::duration_cast<std::chrono::milliseconds>(nextShift - now).count()))
                          : 500;
    if (exposedEarly) {
      if (now >= paintFrom) {
        exposedEarly = false;
        paintBars();
        XFlush(d);
        continue;
      }
      timeout = std::min<int>(
          timeout,
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(paintFrom - now).count()) + 1);
    }
    if (!labels.empty()) {
      const auto [labelled, at] = labels.front();
      if (now >= at) {
        labels.erase(labels.begin());
        XChangeProperty(d, labelled, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XFlush(d);
        continue;
      }
      timeout = std::min<int>(
          timeout, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count()) + 1);
    }
    const int ready = ::poll(p, 2, timeout);
    if (ready == 0 && bars && animate) {
      ++barShift;
      paintBars();
      nextShift += period;
      if (nextShift < now) nextShift = now + period;
    }
    if (ready == 0 && now >= nextRemap && wantMapped && !framed && windowManagerRunning()) {
      nextRemap = now + std::chrono::milliseconds(500);
      XWithdrawWindow(d, w, DefaultScreen(d));
      XMapWindow(d, w);
      XFlush(d);
    }
    if (ready <= 0 || !(p[1].revents & (POLLIN | POLLHUP))) continue;
    char buf[512];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      readInput = false;  // no commands will come; keep the window until killed
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::istringstream line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string cmd;
      line >> cmd;
      if (cmd == "title") {
        std::string t;
        std::getline(line >> std::ws, t);
        setTitle(t);
      } else if (cmd == "type") {
        std::string t;
        line >> t;
        if (setType(t) && wantMapped) {
          XWithdrawWindow(d, w, DefaultScreen(d));
          XMapWindow(d, w);
          framed = false;
        }
      } else if (cmd == "opacity") {
        double a = 1;
        line >> a;
        setOpacity(a);
      } else if (cmd == "move") {
        int nx = 0, ny = 0;
        line >> nx >> ny;
        XMoveWindow(d, w, nx, ny);
      } else if (cmd == "resize") {
        unsigned int nw = 1, nh = 1;
        line >> nw >> nh;
        XResizeWindow(d, w, nw, nh);
      } else if (cmd == "raise") {
        XRaiseWindow(d, w);
      } else if (cmd == "unmap") {
        wantMapped = false;
        XWithdrawWindow(d, w, DefaultScreen(d));
      } else if (cmd == "iconify") {
        XIconifyWindow(d, w, DefaultScreen(d));
      } else if (cmd == "map") {
        // A minimised window stays in its frame; a withdrawn one gets a new frame.
        if (!wantMapped) framed = false;
        wantMapped = true;
        XMapWindow(d, w);
      } else if (cmd == "mark") {
        std::string on;
        line >> on;
        marked = on == "on";
        paintBars();
      } else if (cmd == "child-move" && child != 0) {
        int nx = 0, ny = 0;
        line >> nx >> ny;
        XMoveWindow(d, child, nx, ny);
      } else if (cmd == "scroll") {
        int by = 0;
        line >> by;
        XWindowAttributes a{};
        if (by > 0 && XGetWindowAttributes(d, w, &a) && by < a.height) {
          GC gc = XCreateGC(d, w, 0, nullptr);
          XCopyArea(d, w, w, gc, 0, by, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height - by), 0, 0);
          XFreeGC(d, gc);
        }
      } else if (cmd == "embed" && socket != 0) {
        std::string target;
        line >> target;
        // As an embedder takes a managed window in: withdrawn first, so that the window manager lets go
        // of it (and puts it back on the root), then taken in and mapped.
        if (const Window plug = windowOfClass(target)) {
          XWithdrawWindow(d, plug, DefaultScreen(d));
          XSync(d, False);
          for (int i = 0; i < 100; ++i) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            const bool onRoot = XQueryTree(d, plug, &root, &parent, &children, &n) && parent == root;
            if (children) XFree(children);
            if (onRoot) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          XReparentWindow(d, plug, socket, 0, 0);
          XMapWindow(d, plug);
        }
      } else if (cmd == "popup" || cmd == "second") {
        std::string geometry, later;
        line >> geometry >> later;
        const int after = later.empty() ? -1 : std::max(0, std::atoi(later.c_str()));
        const Window made = plainWindow(geometry.c_str(), cmd == "popup", cls, background, noBackground);
        if (after >= 0) {
          labels.emplace_back(made, std::chrono::steady_clock::now() + std::chrono::milliseconds(after));
          std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        }
      } else if (cmd == "exit") {
        XCloseDisplay(d);
        return 0;
      }
      XFlush(d);
    }
  }
}
