// A minimal X client for tests: one mapped top-level window whose WM_CLASS class is the first
// argument and whose _NET_WM_PID is this process. Runs until killed.
//
// A window mapped while the window manager is still starting can slip past it and stay unmanaged
// for good (openbox drops it), so until the window is reparented into a frame it is withdrawn and
// mapped again every half second, which hands the manager a fresh map request.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string cls = argc > 1 ? argv[1] : "TalTestClient";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0xffffff);
  XClassHint hint{};
  std::string name = "tal-test";
  hint.res_name = name.data();
  hint.res_class = cls.data();
  XSetClassHint(d, w, &hint);
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(d, w, cls.c_str());
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  XFlush(d);
  bool framed = false;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ReparentNotify && e.xreparent.window == w) framed = e.xreparent.parent != DefaultRootWindow(d);
    }
    if (framed) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ReparentNotify && e.xreparent.window == w) framed = e.xreparent.parent != DefaultRootWindow(d);
      continue;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, 500) == 0 && !framed) {
      XWithdrawWindow(d, w, DefaultScreen(d));
      XMapWindow(d, w);
      XFlush(d);
    }
  }
}
