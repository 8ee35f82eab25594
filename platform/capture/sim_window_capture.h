#pragma once
// Deterministic capture for tests: a picker whose answer is scripted or given by the test, filters
// with a scripted scale, and streams whose start (refused per pixel format, or held until the test
// answers it), output, updates and stop are scripted, delivering synthetic pictures in the
// configured format on their sample queue, by hand or every frame interval of the queue's
// (virtual) time. Every call is counted.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/capture/window_capture.h"

namespace platform::capture {

class SimWindowPicker final : public WindowPicker {
 public:
  using Cancel = PickerCancelled;
  using Answer = PickerAnswer;

  // An answer given by present() itself, on the main thread; none: the test answers later.
  void scriptAnswer(std::optional<Answer> answer);
  // The user's answer, given now on the calling thread to every observer.
  void answer(const Answer& answer);

  int presents() const;
  bool active() const;
  size_t observers() const;
  std::optional<PickerConfiguration> configuration() const;

  void setDefaultConfiguration(const PickerConfiguration& configuration) override;
  void addObserver(const std::shared_ptr<PickerObserver>& observer) override;
  void removeObserver(const PickerObserver* observer) override;
  void setActive(bool active) override;
  void present() override;

 private:
  mutable std::mutex mu_;
  std::optional<Answer> scripted_;
  std::optional<PickerConfiguration> configuration_;
  std::vector<std::weak_ptr<PickerObserver>> observers_;
  bool active_ = false;
  int presents_ = 0;
};

// What a simulated stream does, fixed when it is made.
struct SimStreamScript {
  std::optional<CaptureError> addOutputError;
  std::optional<CaptureError> startError;
  bool holdStart = false;  // startCapture answers only at completeStart()
  std::optional<int64_t> frameIntervalNanos;
  const tal::base::Clock* clock = nullptr;  // stamps the pictures; none: the system clock
};

class SimCaptureStream final : public CaptureStream, public std::enable_shared_from_this<SimCaptureStream> {
 public:
  SimCaptureStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamOutput> delegate,
                   SimStreamScript script);
  SimCaptureStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamOutput> delegate,
                   std::optional<CaptureError> addOutputError, std::optional<CaptureError> startError,
                   std::optional<int64_t> frameIntervalNanos);

  const ContentFilter& filter() const { return filter_; }
  // The configuration in force: the one it was made with, or the last update it took.
  StreamConfiguration configuration() const;
  bool running() const;
  bool hasOutput() const;
  int starts() const;
  int stops() const;
  int updates() const;
  // Hands a sample with a synthetic picture of the configured size and format to the output, on its
  // queue, stamped with the clock's time, content scale 1 and the filter's scale and rectangle. While
  // the queue depth's buffers are all held, a complete picture is told to the output as dropped instead.
  void deliver(FrameStatus status = FrameStatus::complete, bool valid = true);
  // Hands this very sample to the output, on its queue.
  void deliverSample(const StreamSample& sample);
  // Tells the output, on its queue, of a new picture it does not get, for this cause.
  void tellDropped(DropCause cause);
  // The stream stops by itself with this error (as when the user ends the sharing).
  void stopWithError(const CaptureError& error);
  // Answers a held startCapture: started, or refused with the error.
  void completeStart(std::optional<CaptureError> error = std::nullopt);
  bool startPending() const;
  // Later updates are refused with this error; none: they are taken.
  void failUpdates(std::optional<CaptureError> error);

  std::expected<void, CaptureError> addOutput(const std::shared_ptr<StreamOutput>& output, OutputType type,
                                              tal::base::SerialQueue& sampleQueue) override;
  std::expected<void, CaptureError> removeOutput(const StreamOutput* output, OutputType type) override;
  void startCapture(std::function<void(std::optional<CaptureError>)> done) override;
  void stopCapture(std::function<void(std::optional<CaptureError>)> done) override;
  void updateConfiguration(const StreamConfiguration& configuration,
                           std::function<void(std::optional<CaptureError>)> done) override;

 private:
  void scheduleFrame();
  void started(std::function<void(std::optional<CaptureError>)> done, std::optional<CaptureError> error);
  uint64_t now() const;

  const ContentFilter filter_;
  const std::weak_ptr<StreamOutput> delegate_;
  const SimStreamScript script_;
  mutable std::mutex mu_;
  StreamConfiguration configuration_;
  std::shared_ptr<StreamOutput> output_;
  tal::base::SerialQueue* queue_ = nullptr;
  bool running_ = false;
  int starts_ = 0;
  int stops_ = 0;
  int updates_ = 0;
  int frameIndex_ = 0;
  uint64_t runs_ = 0;  // a frame timer of an earlier start finds another run
  std::shared_ptr<video::PixelBufferPool> pool_;
  std::function<void(std::optional<CaptureError>)> heldStart_;
  std::optional<CaptureError> updateError_;
};

class SimWindowCapture final : public WindowCapture {
 public:
  SimWindowPicker& sim() { return picker_; }
  WindowPicker& picker() override { return picker_; }

  // What the next streams do.
  void failAddOutput(std::optional<CaptureError> error);
  void failStart(std::optional<CaptureError> error);
  // Streams configured for this pixel format refuse to start with the error; none: they start.
  void failStart(video::PixelFormat format, std::optional<CaptureError> error);
  // Starts answer only when the test calls completeStart() on the stream.
  void holdStarts(bool hold);
  // Running streams deliver a complete picture every interval; none: only deliver() does.
  void deliverEvery(std::optional<int64_t> intervalNanos);
  // The clock that stamps the pictures (it must outlive the streams); none: the system clock.
  void setClock(const tal::base::Clock* clock);
  // The point-to-pixel scale the filters report; none: 1.
  void setPointPixelScale(std::optional<double> scale);

  std::vector<std::shared_ptr<SimCaptureStream>> streams() const;
  std::shared_ptr<SimCaptureStream> lastStream() const;

  ContentFilter windowFilter(const Window& window) override;
  ContentFilter displayFilter(const Display& display, const std::vector<Window>& excludingWindows) override;
  ContentFilter displayFilter(const Display& display, const std::vector<RunningApplication>& excludingApplications,
                              const std::vector<Window>& exceptingWindows) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            const std::shared_ptr<StreamOutput>& delegate) override;

 private:
  ContentFilter scaled(ContentFilter filter) const;

  SimWindowPicker picker_;
  mutable std::mutex mu_;
  std::optional<CaptureError> addOutputError_;
  std::optional<CaptureError> startError_;
  std::map<video::PixelFormat, CaptureError> startErrorByFormat_;
  bool holdStarts_ = false;
  std::optional<int64_t> interval_;
  const tal::base::Clock* clock_ = nullptr;
  std::optional<double> pointPixelScale_;
  std::vector<std::shared_ptr<SimCaptureStream>> streams_;
};

}  // namespace platform::capture
