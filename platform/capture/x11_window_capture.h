#pragma once
// Window capture on an X11 desktop.
//
// The picker grabs pointer and keyboard under a crosshair: a click picks the client window
// (the one with WM_STATE) under the pointer, unless its number or its WM_CLASS class is excluded
// (then the click is ignored); Escape cancels; a grab the server refuses fails the picker. The
// filter is the client's area in root coordinates at scale 1.
//
// A window stream reads the window's off-screen picture (Composite) once per minimum frame
// interval, on times fixed from its start, when the server reported damage since the last one (a
// complete frame), else delivers an idle frame (blank while the window is hidden: unmapped,
// minimised, or in an unmapped frame, however long and whatever it does meanwhile); the pointer is
// drawn in on request. '420v' pictures are scaled to fit the configured size (see X11WindowGrabber);
// the other formats are written 1:1 from the top left, cut or padded black. Only a window that is
// destroyed stops the stream, with kErrorWindowGone.
//
// A display stream (a display filter) reads the display, or the configured source rectangle of
// it, the same way (see X11DisplayGrabber): complete when damage touched the region, else idle;
// suspended while the display sleeps (DPMS). Each stream hands at most `queueDepth` pictures out
// at once. A picture with none free, or whose interval went by while the one before was still being
// taken, is told to the output as dropped (idle when nothing changed), and a change not taken is
// taken at the next interval. Updates apply from the next grab. Nothing here reports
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
