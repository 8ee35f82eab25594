#pragma once
// The pictures of a region of an X11 display: read from the root window through shared memory
// (MIT-SHM, else a plain image request) when nothing is left out; otherwise composed on the server
// from the top-level windows' own pictures (Composite) in stacking order without the left-out ones,
// over black, and read back once. A window's picture is made as a copy of the screen where it lies
// (when it is mapped or resized, or when the grabber starts): the parts of it where a left-out window
// could be seen then (all of it when the grabber starts) are not shown until its application has
// painted them all; what lies beneath shows there meanwhile. A window is a left-out application's by
// the process of the X client that made it or by _NET_WM_PID; one inside another window's tree is a
// hole in that window's picture. The windows and the trees inside them are kept from their structure
// events, so a picture costs the same few round trips however many windows there are. The pointer is
// drawn in on request (XFixes). A picture goes into a buffer of any capture format ('BGRA', 'RGhA',
// 'x420', '420v') 1:1 from the top left, cut at the buffer's edges or padded black.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/capture/window_capture.h"
#include "platform/capture/x11_image_reader.h"
#include "platform/video/pixel_buffer.h"

namespace platform::capture {

// Writes a picture of B, G, R and an unused byte per pixel into `out`, 1:1 from the top left;
// what lies outside the picture is black. False for a format it cannot write.
bool writeUnscaled(const uint8_t* bgrx, size_t bytesPerRow, int width, int height, video::PixelBuffer& out);

class X11DisplayGrabber {
 public:
  // The region is in root pixels and is cut to the screen. The display stays the caller's. Nothing
  // when the region is empty or an extension it needs is missing; `error` then says which. A grabber
  // that composes selects the root's structure events on the display's connection.
  static std::unique_ptr<X11DisplayGrabber> open(::Display* display, const ContentFilter& filter, const Bounds& region,
                                                 CaptureError* error = nullptr);
  ~X11DisplayGrabber();
  X11DisplayGrabber(const X11DisplayGrabber&) = delete;
  X11DisplayGrabber& operator=(const X11DisplayGrabber&) = delete;

  // Every event read from the connection comes here, in the order it came, within the caller's error
  // trap: a composing grabber keeps the top-level windows and what their pictures may still show of a
  // left-out window from them. Told the events read together first (prepare), it asks the server
  // about the windows they map all at once, not one window at a time. True for an event that was the
  // grabber's alone (damage it asked for).
  void prepare(const std::vector<XEvent>& events);
  bool handle(const XEvent& event);
  // Ends the events read together: the windows they uncovered are asked to paint again, once each.
  void settle();
  // Reads the region into the picture. `catchUp` hands every event queued on the connection to
  // handle() (with the caller's own); a composing grab calls it first. False when the picture could
  // not be read; a window that goes while the picture is composed is only missing from it, and one the
  // server made a new picture of meanwhile has the picture composed again, with the server held.
  bool grab(const std::function<void()>& catchUp = {});
  // Draws the pointer into the picture read last, where it lies over the region.
  void drawCursor();
  bool convert(video::PixelBuffer& out) const;

  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool composed() const { return compose_; }

 private:
  // A window of a top-level's tree (the top-level itself too), as its events left it: its place in
  // its parent's inside, border included; for a top-level, in root pixels.
  struct Node {
    ::Window parent = 0;
    std::vector<::Window> children;
    int x = 0, y = 0, width = 1, height = 1, border = 0;
    bool mapped = false;
    bool known = false;      // its application asked about
    bool own = false;        // of a left-out application (its X client's process, or _NET_WM_PID), or listed
    bool clientOwn = false;  // its X client's process is a left-out application
    bool wmState = false;    // a client window as the window manager keeps it
    bool watched = false;    // its children's changes and its properties are reported
    bool sized = false;      // its size known
    bool copyable = false;   // drawn (not input only) and of the screen's depth
  };
  // A child of the root, as its events left it; in root pixels, border included.
  struct TopLevel {
    ::Window window = 0;
    int x = 0, y = 0, width = 1, height = 1, border = 0;
    bool sized = false;  // its place and size known
    bool mapped = false;
    bool copyable = false;   // drawn (not input only) and of the screen's depth
    bool left = false;       // left out of the picture, whole
    bool treeKnown = false;  // the windows inside it are kept
    // The parts of its picture (in its own pixels, border included) that may hold what its application
    // did not paint (a left-out window seen there, pixels from before the take), not shown until painting
    // has covered them all; what was painted of them since; with their damage.
    Region stale = nullptr;
    Region painted = nullptr;
    // Where windows of a left-out application lie inside it (in its own pixels): never shown.
    Region holes = nullptr;
    Damage damage = 0;
    unsigned long quietUntil = 0;  // its damage reports up to this request serial tell no painting
    bool rearmDue = false;         // its damage to be let go and painting asked for (settle)
    Pixmap picture = 0;            // its picture as named, until the server makes another
  };
  // What the server said of a top-level window when it was mapped.
  struct Learnt {
    bool there = false;
    bool mapped = false;
    bool copyable = false;
    int x = 0, y = 0, width = 1, height = 1, border = 0;
  };

  X11DisplayGrabber(::Display* display, const ContentFilter& filter);
  void makeImage();
  std::map<::Window, Learnt> learn(const std::vector<::Window>& tops, const std::vector<::Window>& inner = {});
  void watch();
  TopLevel* find(::Window window);
  std::list<TopLevel>::iterator position(::Window window);
  void add(const TopLevel& t);
  void remove(std::list<TopLevel>::iterator it);
  void restack(::Window window, ::Window above);
  static XRectangle frameOf(const TopLevel& t);
  void madeFromScreen(TopLevel& t, bool whole);
  void addStale(TopLevel& t, Region r);
  void rearm(TopLevel& t);
  void uncovered(const XRectangle& before, const XRectangle& after, ::Window moved);
  void forgetStale(TopLevel& t, bool windowGone);
  void dropPicture(TopLevel& t);
  void compose();
  std::vector<::Window> changedUnderNames();
  // The windows inside top-levels.
  void handleInner(const XEvent& e);
  ::Window topOf(::Window window) const;
  bool rectIn(::Window window, ::Window top, XRectangle& r) const;
  void reparented(::Window window, ::Window parent, int x, int y);
  void forget(::Window window);
  Region assess(const TopLevel& t, bool& whole) const;
  void reckon(::Window top);
  void innerChanged(::Window top);

  ::Display* display_;
  const ContentFilter filter_;
  ::Window root_ = 0;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  int depth_ = 0;
  bool compose_ = false;
  int damageEvent_ = 0;
  Atom pidAtom_ = 0, wmStateAtom_ = 0, wmClassAtom_ = 0;
  bool clientIds_ = false;   // the server tells the process of a window's client (X-Resource)
  uint32_t clientMask_ = 0;  // the part of a resource id that tells which client made it
  Pixmap canvas_ = 0;        // the composed picture, when windows are left out
  GC gc_ = nullptr;
  X11ImageReader reader_;      // the picture read last
  std::list<TopLevel> stack_;  // bottom to top
  std::unordered_map<::Window, std::list<TopLevel>::iterator> index_;
  std::unordered_map<::Window, Node> nodes_;  // the trees of the top-levels whose windows are kept
  std::map<::Window, Learnt> learnt_;         // of the windows the events being handled map
  std::vector<::Window> rearmDue_;            // windows whose damage is let go and painting asked for (settle)
  std::vector<::Window> toLearn_;             // windows inside kept trees to be asked about with the next events
  unsigned long handling_ = 0;                // the request serial of the event being handled
  mutable bool lost_ = false;                 // the connection was found lost: nothing more is asked of it
  // The windows whose pictures the last compose named, with the request that named each one.
  std::vector<std::pair<::Window, unsigned long>> named_;
};

}  // namespace platform::capture
