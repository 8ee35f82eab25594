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

}  // namespace platform::capture
