#pragma once
// Deterministic window capture for tests: a picker whose answer is scripted or given by the test,
// and streams whose start, output and stop are scripted, delivering synthetic '420v' pictures on
// their sample queue, by hand or every frame interval of the queue's (virtual) time.

#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/capture/window_capture.h"

namespace platform::capture {

class SimWindowPicker final : public WindowPicker {
 public:
  struct Cancel {};
  using Answer = std::variant<ContentFilter, Cancel, CaptureError>;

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

class SimCaptureStream final : public CaptureStream, public std::enable_shared_from_this<SimCaptureStream> {
 public:
  SimCaptureStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamOutput> delegate,
                   std::optional<CaptureError> addOutputError, std::optional<CaptureError> startError,
                   std::optional<int64_t> frameIntervalNanos);

  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& configuration() const { return configuration_; }
  bool running() const;
  bool hasOutput() const;
  int stops() const;
  // Hands a sample with a synthetic picture of the configured size to the output, on its queue.
  void deliver(FrameStatus status = FrameStatus::complete, bool valid = true);
  // The stream stops by itself with this error (as when the user ends the sharing).
  void stopWithError(const CaptureError& error);

  std::expected<void, CaptureError> addOutput(const std::shared_ptr<StreamOutput>& output, OutputType type,
                                              tal::base::SerialQueue& sampleQueue) override;
  std::expected<void, CaptureError> removeOutput(const StreamOutput* output, OutputType type) override;
  void startCapture(std::function<void(std::optional<CaptureError>)> done) override;
  void stopCapture(std::function<void(std::optional<CaptureError>)> done) override;

 private:
  void scheduleFrame();

  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamOutput> delegate_;
  const std::optional<CaptureError> addOutputError_;
  const std::optional<CaptureError> startError_;
  const std::optional<int64_t> frameInterval_;
  mutable std::mutex mu_;
  std::shared_ptr<StreamOutput> output_;
  tal::base::SerialQueue* queue_ = nullptr;
  bool running_ = false;
  int stops_ = 0;
  int frameIndex_ = 0;
  uint64_t runs_ = 0;  // a frame timer of an earlier start finds another run
  std::shared_ptr<video::PixelBufferPool> pool_;
};

class SimWindowCapture final : public WindowCapture {
 public:
  SimWindowPicker& sim() { return picker_; }
  WindowPicker& picker() override { return picker_; }

  // What the next streams do.
  void failAddOutput(std::optional<CaptureError> error);
  void failStart(std::optional<CaptureError> error);
  // Running streams deliver a complete picture every interval; none: only deliver() does.
  void deliverEvery(std::optional<int64_t> intervalNanos);

  std::vector<std::shared_ptr<SimCaptureStream>> streams() const;
  std::shared_ptr<SimCaptureStream> lastStream() const;

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            const std::shared_ptr<StreamOutput>& delegate) override;

 private:
  SimWindowPicker picker_;
  mutable std::mutex mu_;
  std::optional<CaptureError> addOutputError_;
  std::optional<CaptureError> startError_;
  std::optional<int64_t> interval_;
  std::vector<std::shared_ptr<SimCaptureStream>> streams_;
};

}  // namespace platform::capture
