#pragma once
// The window list of an X11 desktop, read over XCB with every stage of requests pipelined.
//
// Order: the root's children as QueryTree gives them (bottom to top), reversed. Each top-level
// window stands for the client inside it that carries WM_STATE (a reparenting window manager puts
// every client into a frame), or for itself when none does. A record holds:
//   number   the client's XID
//   bounds   the client's area in root coordinates
//   pid      _NET_WM_PID; owner: /proc/<pid>/comm
//   name     _NET_WM_NAME, else WM_NAME
//   alpha    _NET_WM_WINDOW_OPACITY
//   on screen  viewable and not _NET_WM_STATE_HIDDEN
//   layer    0 for ordinary windows, 3 with _NET_WM_STATE_ABOVE, 20 for docks, 101 for menus,
//            tooltips, notifications and override-redirect windows
// Desktop-type windows are desktop elements. An absent property leaves its key out; a window that
// vanishes while it is read gives no record.

#include <memory>

#include "platform/windows/window_list.h"

namespace platform::windows {

class X11WindowList final : public WindowList {
 public:
  // Connects to the named display (nullptr: $DISPLAY); nothing when no display is reachable.
  static std::unique_ptr<X11WindowList> open(const char* displayName = nullptr);
  ~X11WindowList() override;

  std::optional<std::vector<Record>> list(const ListOptions& options) const override;
  std::optional<std::vector<Record>> window(WindowID id) const override;

 private:
  struct Impl;
  explicit X11WindowList(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::windows
