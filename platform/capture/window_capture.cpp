#include "platform/capture/window_capture.h"

namespace platform::capture {

void tell(PickerObserver& observer, const PickerAnswer& answer) {
  if (const auto* filter = std::get_if<ContentFilter>(&answer)) {
    observer.pickerDidPick(*filter);
  } else if (const auto* error = std::get_if<CaptureError>(&answer)) {
    observer.pickerStartDidFail(*error);
  } else {
    observer.pickerDidCancel();
  }
}

ContentFilter WindowCapture::windowFilter(const Window& window) {
  ContentFilter f;
  f.kind = ContentFilter::Kind::window;
  f.windowID = window.windowID;
  f.contentRect = window.frame;
  return f;
}

ContentFilter WindowCapture::displayFilter(const Display& display, const std::vector<Window>& excludingWindows) {
  ContentFilter f;
  f.kind = ContentFilter::Kind::displayExcludingWindows;
  f.displayID = display.displayID;
  f.contentRect = display.frame;
  for (const auto& w : excludingWindows) f.excludedWindows.push_back(w.windowID);
  return f;
}

ContentFilter WindowCapture::displayFilter(const Display& display,
                                           const std::vector<RunningApplication>& excludingApplications,
                                           const std::vector<Window>& exceptingWindows) {
  ContentFilter f;
  f.kind = ContentFilter::Kind::displayExcludingApplications;
  f.displayID = display.displayID;
  f.contentRect = display.frame;
  for (const auto& a : excludingApplications) f.excludedApplications.push_back(a.processID);
  for (const auto& w : exceptingWindows) f.exceptingWindows.push_back(w.windowID);
  return f;
}

}  // namespace platform::capture
