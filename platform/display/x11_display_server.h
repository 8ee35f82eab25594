#pragma once
// Displays of an X11 server through RandR 1.5 monitors.
//
// A display is a RandR monitor; its id is the XID of the monitor's first output, and the main
// display is the one on the primary output (else the first monitor). X draws in pixels and knows
// no points, so a mode has as many pixels as points (scale 1) and every screen's factor is 1.
// Sleep comes from DPMS where the server has it: DPMS powers every monitor at once, so all
// displays sleep together. Active displays are the online ones that are awake. Coordinates are
// those of the root window.

#include <memory>

#include "platform/display/display_server.h"

namespace platform::display {

class X11DisplayServer final : public DisplayServer {
 public:
  // Connects to the named display (nullptr: $DISPLAY); nothing when no display is reachable or
  // it lacks RandR 1.5.
  static std::unique_ptr<X11DisplayServer> open(const char* displayName = nullptr);
  ~X11DisplayServer() override;

  std::optional<std::vector<DisplayID>> activeDisplayList() const override;
  std::optional<std::vector<DisplayID>> onlineDisplayList() const override;
  DisplayID mainDisplayID() const override;
  Bounds displayBounds(DisplayID id) const override;
  std::optional<DisplayMode> currentMode(DisplayID id) const override;
  bool isAsleep(DisplayID id) const override;
  std::optional<std::vector<DisplayID>> displaysWithPoint(double x, double y, uint32_t maxCount) const override;
  std::optional<std::vector<DisplayID>> displaysWithRect(const Bounds& rect, uint32_t maxCount) const override;
  std::vector<Screen> screens() const override;
  // RandR screen, CRTC and output changes, heard on a connection and thread of their own that
  // start with the first observer; the end of that connection is the server's going.
  uint64_t addChangeObserver(std::function<void()> handler) const override;
  void removeChangeObserver(uint64_t token) const override;
  // Only for a process that asked Xlib to keep running when servers go (x11_support.h); in any
  // other, the server's going ends the process first.
  bool serverGone() const override;
  // Asked on a connection of its own, made at open.
  bool unresponsive(int timeoutMillis) const override;
  // Every X connection of the process goes, this one's and other backends' alike (x11_support.h).
  void abandon() const override;

 private:
  struct Impl;
  explicit X11DisplayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::display
