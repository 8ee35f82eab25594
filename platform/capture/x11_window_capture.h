#pragma once
// Window capture on an X11 desktop.
//
// The picker grabs pointer and keyboard under a crosshair: a click picks the client window
// (the one with WM_STATE) under the pointer, unless its number or its WM_CLASS class is excluded
// (then the click is ignored); Escape cancels; a grab the server refuses fails the picker. The
// filter is the client's area in root coordinates at scale 1.
//
// A stream reads the window's off-screen picture (Composite) whenever the server reports damage,
// at most once per minimum frame interval, with the pointer drawn in, converted to '420v' and
// scaled to fit the configured size (see X11WindowGrabber); each such picture is a complete frame.
// A window that goes away stops the stream with kErrorWindowGone. Nothing here reports
// kErrorUserDeclined or kErrorUserStopped: X has neither a capture permission nor a system stop.

#include <memory>
#include <string>

#include "platform/capture/window_capture.h"

namespace platform::capture {

class X11WindowPicker;

class X11WindowCapture final : public WindowCapture {
 public:
  // Connects to the named display (empty: $DISPLAY) when asked for a pick or a stream; without a
  // display the picker fails and streams do not start.
  explicit X11WindowCapture(std::string displayName = {});
  ~X11WindowCapture() override;

  // Whether the named display (empty: $DISPLAY) answers; without one there is no picker to show.
  static bool displayAvailable(const std::string& displayName = {});

  WindowPicker& picker() override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            const std::shared_ptr<StreamOutput>& delegate) override;

 private:
  const std::string displayName_;
  std::unique_ptr<X11WindowPicker> picker_;
};

}  // namespace platform::capture
