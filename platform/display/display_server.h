#pragma once
// The window server's view of the displays, as the recording engine reads it: the display lists,
// each display's bounds, current mode and sleep state, the displays at a point or over a rectangle,
// and the desktop's screens with their backing scale factors.
//
// Coordinates are global display points: origin at the top-left corner of the main display, y
// downward; displays left of or above the main one have negative coordinates.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace platform::display {

using DisplayID = uint32_t;

struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Minimum edges inside, maximum edges outside.
inline bool contains(const Bounds& b, double x, double y) {
  return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
}
// Rectangles meet when their overlap is not empty; ones that only touch do not.
inline bool meets(const Bounds& a, const Bounds& b) {
  return std::max(a.x, b.x) < std::min(a.x + a.width, b.x + b.width) &&
         std::max(a.y, b.y) < std::min(a.y + a.height, b.y + b.height);
}

// A display's current mode: its size in pixels and in points.
struct DisplayMode {
  int64_t pixelWidth = 0;
  int64_t pixelHeight = 0;
  int64_t width = 0;   // points
  int64_t height = 0;  // points
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// One screen of the desktop toolkit's screen list.
struct Screen {
  std::optional<DisplayID> screenNumber;  // absent when the screen does not name its display
  double backingScaleFactor = 1.0;
};

class DisplayServer {
 public:
  virtual ~DisplayServer() = default;

  // Displays that can be drawn to, in the server's order; nothing when the query fails.
  virtual std::optional<std::vector<DisplayID>> activeDisplayList() const = 0;
  // Every connected display, mirrored and sleeping ones included; nothing when the query fails.
  virtual std::optional<std::vector<DisplayID>> onlineDisplayList() const = 0;
  virtual DisplayID mainDisplayID() const = 0;
  // A display's bounds; an empty rectangle for a display the server does not know.
  virtual Bounds displayBounds(DisplayID id) const = 0;
  // The current mode; nothing when the display has none.
  virtual std::optional<DisplayMode> currentMode(DisplayID id) const = 0;
  virtual bool isAsleep(DisplayID id) const = 0;
  // At most `maxCount` displays whose bounds contain the point (minimum edges inside, maximum
  // edges outside) or meet the rectangle; nothing when the query fails.
  virtual std::optional<std::vector<DisplayID>> displaysWithPoint(double x, double y, uint32_t maxCount) const = 0;
  virtual std::optional<std::vector<DisplayID>> displaysWithRect(const Bounds& rect, uint32_t maxCount) const = 0;
  // The desktop toolkit's screens, main screen first.
  virtual std::vector<Screen> screens() const = 0;

  // Calls `handler`, on a thread of the backend's, after displays were added, removed, moved or
  // resized, and once when the window server went away, until the token is removed. A backend
  // that cannot tell never calls it (token 0). Watching changes nothing of the displays.
  virtual uint64_t addChangeObserver(std::function<void()> handler) const {
    (void)handler;
    return 0;
  }
  virtual void removeChangeObserver(uint64_t token) const { (void)token; }
  // Whether the window server went away (its connection broke), every display with it. Known once
  // a query or the change watch met the broken connection; a server that cannot go never has.
  virtual bool serverGone() const { return false; }
  // Whether the window server is there but gave no answer within `timeoutMillis` (a stopped one
  // never does). One that answered, went away or was abandoned is not.
  virtual bool unresponsive(int timeoutMillis) const {
    (void)timeoutMillis;
    return false;
  }
  // Gives the window server up: calls that wait on it return failed at once and later ones fail
  // without waiting, as after it went away. For a process that must end while the server is stopped.
  virtual void abandon() const {}
};

}  // namespace platform::display
