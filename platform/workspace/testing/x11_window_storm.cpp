// Windows that come and go as fast as asked, for tests and measurements of a busy desktop.
//
//   x11_window_storm [--windows N] [--every MS] [--seconds S] [--area WxH+X+Y] [--change | --reparent]
//                    [--managed]
//
// Each step (every MS milliseconds, 0: as fast as the server takes them) destroys the oldest of N
// windows and makes a new one at a random place in the area, mapped; with --change the N windows stay
// and each step moves, resizes and raises one of them instead; with --reparent each step puts one of
// them into another of them (at a random place inside it), or, when it is inside one, back on the root. The windows are
// grey (a shade no test looks for), painted by the server, and left to the window manager only with --managed. Prints
// "storming" on standard output once the first N windows are up, and exits after S seconds (10).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int windows = 40, everyMs = 50, seconds = 10;
  int ax = 0, ay = 0;
  unsigned aw = 800, ah = 600;
  bool change = false, reparent = false, managed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--windows" && hasValue) {
      windows = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--every" && hasValue) {
      everyMs = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--seconds" && hasValue) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--area" && hasValue) {
      XParseGeometry(argv[++i], &ax, &ay, &aw, &ah);
    } else if (a == "--change") {
      change = true;
    } else if (a == "--reparent") {
      reparent = true;
    } else if (a == "--managed") {
      managed = true;
    } else {
      std::fprintf(stderr, "x11_window_storm: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x11_window_storm: no display\n");
    return 1;
  }
  std::mt19937 random(7);
  const auto pick = [&](unsigned range) { return static_cast<int>(random() % std::max(1u, range)); };
  const auto place = [&](XWindowChanges& c) {
    c.width = 20 + pick(aw / 3);
    c.height = 20 + pick(ah / 3);
    c.x = ax + pick(aw - std::min<unsigned>(aw, static_cast<unsigned>(c.width)));
    c.y = ay + pick(ah - std::min<unsigned>(ah, static_cast<unsigned>(c.height)));
  };
  const auto make = [&] {
    XWindowChanges c{};
    place(c);
    XSetWindowAttributes a{};
    const unsigned long grey = 0x40 + static_cast<unsigned long>(pick(0x40));
    a.background_pixel = grey << 16 | grey << 8 | grey;
    a.override_redirect = managed ? False : True;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), c.x, c.y, static_cast<unsigned>(c.width),
                                   static_cast<unsigned>(c.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(d, w);
    return w;
  };
  std::deque<Window> up;
  for (int i = 0; i < windows; ++i) up.push_back(make());
  std::deque<bool> inside(up.size(), false);  // by index: put into another window
  XSync(d, False);
  std::printf("storming\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    if (reparent) {
      const auto i = static_cast<size_t>(pick(static_cast<unsigned>(up.size())));
      if (inside[i]) {
        XWindowChanges c{};
        place(c);
        XReparentWindow(d, up[i], DefaultRootWindow(d), c.x, c.y);
        inside[i] = false;
      } else {
        // Into a window on the root, so that windows never nest into a loop.
        const auto j = static_cast<size_t>(pick(static_cast<unsigned>(up.size())));
        if (j != i && !inside[j]) {
          XReparentWindow(d, up[i], up[j], pick(aw / 6), pick(ah / 6));
          inside[i] = true;
        }
      }
    } else if (change) {
      const Window w = up[static_cast<size_t>(pick(static_cast<unsigned>(up.size())))];
      XWindowChanges c{};
      place(c);
      c.stack_mode = Above;
      XConfigureWindow(d, w, CWX | CWY | CWWidth | CWHeight | CWStackMode, &c);
    } else {
      XDestroyWindow(d, up.front());
      up.pop_front();
      up.push_back(make());
    }
    if (everyMs == 0) {
      XFlush(d);
      continue;
    }
    XSync(d, False);
    next += std::chrono::milliseconds(everyMs);
    std::this_thread::sleep_until(next);
  }
  XCloseDisplay(d);
  return 0;
}
