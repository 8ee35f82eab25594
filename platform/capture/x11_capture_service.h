#pragma once
// Shareable content on an X11 desktop, from the same reads as the window list, the displays and
// the running applications: windows as the window list gives them (a window without a number or
// readable bounds is left out), each owned by the running application of its process (WM_CLASS
// class as bundle identifier, the process name as application name); the active displays with
// their bounds and pixel sizes; and the applications that own a listed window, in the order met.

#include <memory>

#include "platform/capture/capture_service.h"
#include "platform/display/display_server.h"
#include "platform/windows/window_list.h"
#include "platform/workspace/workspace.h"

namespace platform::capture {

class X11CaptureService final : public CaptureService {
 public:
  // Its own connections to the named display (nullptr: $DISPLAY); nothing when one cannot be made.
  static std::unique_ptr<X11CaptureService> open(const char* displayName = nullptr);
  // Over layers the caller owns and keeps alive.
  X11CaptureService(const windows::WindowList& windows, const display::DisplayServer& displays,
                    workspace::Workspace& workspace);
  ~X11CaptureService() override;

  std::expected<ShareableContent, CaptureError> shareableContent(const ContentQuery& query) override;

 private:
  struct Owned;
  std::unique_ptr<Owned> owned_;
  const windows::WindowList& windows_;
  const display::DisplayServer& displays_;
  workspace::Workspace& workspace_;
};

}  // namespace platform::capture
