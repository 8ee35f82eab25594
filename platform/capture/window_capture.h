#pragma once
// Capturing a window or a display: the process's window picker, the content filters (a window; a
// display without given windows; a display without given applications), and a stream that delivers
// the pictures in the configured size and pixel format on a queue the caller names, with what it
// knows of each picture.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/executor.h"
#include "platform/capture/capture_service.h"
#include "platform/video/pixel_buffer.h"

namespace platform::capture {

// Errors of a stream or the picker that the user caused, in their own domain.
inline constexpr const char* kStreamErrorDomain = "talvane.capture.stream";
inline constexpr int64_t kErrorUserDeclined = -3801;  // capture was not allowed
inline constexpr int64_t kErrorUserStopped = -3817;   // the user stopped sharing

// Failures of the capture machinery itself, in kCaptureErrorDomain.
inline constexpr int64_t kErrorNoDisplay = 2;       // no connection to the window server
inline constexpr int64_t kErrorGrabRefused = 3;     // the picker could not take pointer and keyboard
inline constexpr int64_t kErrorWindowGone = 4;      // the captured window no longer exists
inline constexpr int64_t kErrorNotCapturable = 5;   // the window server offers no picture of it
inline constexpr int64_t kErrorAlreadyRunning = 6;  // a start or an output the stream already has
inline constexpr int64_t kErrorBadConfiguration = 7;

// What a stream captures, with its content rectangle in points and the point-to-pixel scale: one
// window on its own (`windowID`), or a display (`displayID`) without the windows in
// `excludedWindows`, or a display without every window of the applications in
// `excludedApplications` (process ids) except the windows in `exceptingWindows`. A picked filter
// also lists the windows it includes, with their owning applications and titles.
struct ContentFilter {
  enum class Kind : uint8_t { window, displayExcludingWindows, displayExcludingApplications };

  uint32_t windowID = 0;
  Bounds contentRect;
  double pointPixelScale = 1;
  std::vector<Window> includedWindows{};
  Kind kind = Kind::window;
  uint32_t displayID = 0;
  std::vector<uint32_t> excludedWindows{};
  std::vector<int32_t> excludedApplications{};
  std::vector<uint32_t> exceptingWindows{};
  bool operator==(const ContentFilter&) const = default;
};

struct PickerConfiguration {
  bool singleWindowOnly = true;
  std::vector<std::string> excludedBundleIDs;
  std::vector<int64_t> excludedWindowIDs;
  bool allowsChangingSelectedContent = false;
  bool operator==(const PickerConfiguration&) const = default;
};

// Told of the picker's answer, on a thread of the picker's choosing.
class PickerObserver {
 public:
  virtual ~PickerObserver() = default;
  virtual void pickerDidCancel() = 0;
  virtual void pickerDidPick(const ContentFilter& filter) = 0;
  virtual void pickerStartDidFail(const CaptureError& error) = 0;
};

// The picker's one answer, and how an observer is told of it.
struct PickerCancelled {};
using PickerAnswer = std::variant<ContentFilter, PickerCancelled, CaptureError>;
void tell(PickerObserver& observer, const PickerAnswer& answer);

// The process's one window picker. Touched only on the main thread. While active and presented it
// lets the user choose one window and tells every observer once; made inactive it goes away
// without an answer.
class WindowPicker {
 public:
  virtual ~WindowPicker() = default;
  virtual void setDefaultConfiguration(const PickerConfiguration& configuration) = 0;
  virtual void addObserver(const std::shared_ptr<PickerObserver>& observer) = 0;
  virtual void removeObserver(const PickerObserver* observer) = 0;
  virtual void setActive(bool active) = 0;
  virtual void present() = 0;
};

enum class PixelFormatChoice : uint8_t { k420v };
enum class ColorSpace : uint8_t { sRGB };
enum class CaptureResolution : uint8_t { automatic, best, nominal };

// Pictures are `width` × `height` pixels in `pixelFormat` ('420v', 'BGRA', 'RGhA' or 'x420').
// Unless they scale to fit, the content (of `sourceRect` in the display's points, when given) is
// placed 1:1 from the top left.
struct StreamConfiguration {
  int width = 0;
  int height = 0;
  int64_t minimumFrameIntervalValue = 0;  // the interval is value / timescale seconds
  int32_t minimumFrameIntervalTimescale = 0;
  video::PixelFormat pixelFormat = video::PixelFormat::k420v;
  std::optional<video::ColorMatrix> colorMatrix = video::ColorMatrix::kITU_R_709;  // for Y'CbCr formats
  std::optional<Bounds> sourceRect{};
  ColorSpace colorSpace = ColorSpace::sRGB;
  bool scalesToFit = false;
  bool preservesAspectRatio = false;
  CaptureResolution captureResolution = CaptureResolution::automatic;
  bool ignoreShadowsSingleWindow = false;
  bool showsCursor = false;
  bool capturesAudio = false;
  int queueDepth = 3;
  bool operator==(const StreamConfiguration&) const = default;
};

enum class OutputType : uint8_t { screen, audio };

// How complete a delivered picture is.
enum class FrameStatus : uint8_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// One delivery of a stream. `status` absent: the sample carries no frame information. The
// presentation time is in host clock ticks; so is the display time.
struct StreamSample {
  bool valid = true;
  std::optional<FrameStatus> status;
  std::shared_ptr<const video::PixelBuffer> image;
  uint64_t presentationHostTicks = 0;
  std::optional<double> contentScale{};
  std::optional<double> scaleFactor{};
  std::optional<Bounds> contentRect{};  // points
  std::optional<uint64_t> displayTimeHostTicks{};
};

// Why a stream handed over no picture for an interval in which its content had changed.
enum class DropCause {
  noBuffer,  // every buffer it may hand out at once was still held downstream
  notTaken,  // the interval went by while the stream was still taking the one before, or the read failed
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // On the queue named when the output was added.
  virtual void streamDidOutput(const StreamSample& sample, OutputType type) = 0;
  // A new picture the stream could not hand over, and why. On the same queue, in order with the samples.
  virtual void streamDidDropFrame(OutputType, DropCause) {}
  // The running stream stopped by itself; any thread.
  virtual void streamDidStop(const CaptureError& error) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual std::expected<void, CaptureError> addOutput(const std::shared_ptr<StreamOutput>& output, OutputType type,
                                                      tal::base::SerialQueue& sampleQueue) = 0;
  virtual std::expected<void, CaptureError> removeOutput(const StreamOutput* output, OutputType type) = 0;
  // `done` runs once, on a thread of the stream's choosing, with the error of a start that failed.
  virtual void startCapture(std::function<void(std::optional<CaptureError>)> done) = 0;
  virtual void stopCapture(std::function<void(std::optional<CaptureError>)> done) = 0;
  // Applies from the next picture; `done` runs once, on a thread of the stream's choosing.
  virtual void updateConfiguration(const StreamConfiguration& configuration,
                                   std::function<void(std::optional<CaptureError>)> done) = 0;
};

// A capture facility: its picker, its content filters and its streams.
class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  virtual WindowPicker& picker() = 0;
  // The filters of shareable content, measured as this facility captures them: the content
  // rectangle is the window's or the display's frame; the scale is 1 unless a facility knows better.
  virtual ContentFilter windowFilter(const Window& window);
  virtual ContentFilter displayFilter(const Display& display, const std::vector<Window>& excludingWindows);
  virtual ContentFilter displayFilter(const Display& display,
                                      const std::vector<RunningApplication>& excludingApplications,
                                      const std::vector<Window>& exceptingWindows);
  // The stream holds its delegate weakly and tells it when it stops by itself.
  virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    const std::shared_ptr<StreamOutput>& delegate) = 0;
};

}  // namespace platform::capture
