#include "platform/capture/sim_window_capture.h"

#include <algorithm>

#include "platform/video/test_pattern.h"

namespace platform::capture {

// ---- picker ----

void SimWindowPicker::scriptAnswer(std::optional<Answer> answer) {
  std::lock_guard lock(mu_);
  scripted_ = std::move(answer);
}

void SimWindowPicker::answer(const Answer& answer) {
  std::vector<std::shared_ptr<PickerObserver>> told;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : observers_) {
      if (auto o = w.lock()) told.push_back(std::move(o));
    }
  }
  for (const auto& o : told) tell(*o, answer);
}

int SimWindowPicker::presents() const {
  std::lock_guard lock(mu_);
  return presents_;
}
bool SimWindowPicker::active() const {
  std::lock_guard lock(mu_);
  return active_;
}
size_t SimWindowPicker::observers() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(observers_.begin(), observers_.end(), [](const auto& w) { return !w.expired(); }));
}
std::optional<PickerConfiguration> SimWindowPicker::configuration() const {
  std::lock_guard lock(mu_);
  return configuration_;
}

void SimWindowPicker::setDefaultConfiguration(const PickerConfiguration& configuration) {
  std::lock_guard lock(mu_);
  configuration_ = configuration;
}

void SimWindowPicker::addObserver(const std::shared_ptr<PickerObserver>& observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(observer);
}

void SimWindowPicker::removeObserver(const PickerObserver* observer) {
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [&](const auto& w) {
    const auto o = w.lock();
    return !o || o.get() == observer;
  });
}

void SimWindowPicker::setActive(bool active) {
  std::lock_guard lock(mu_);
  active_ = active;
}

void SimWindowPicker::present() {
  std::optional<Answer> scripted;
  {
    std::lock_guard lock(mu_);
    ++presents_;
    if (!active_) return;  // an inactive picker shows nothing
    scripted = scripted_;
  }
  if (scripted) answer(*scripted);
}

// ---- stream ----

SimCaptureStream::SimCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamOutput> delegate, std::optional<CaptureError> addOutputError,
                                   std::optional<CaptureError> startError, std::optional<int64_t> frameIntervalNanos)
    : filter_(filter),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      addOutputError_(std::move(addOutputError)),
      startError_(std::move(startError)),
      frameInterval_(frameIntervalNanos),
      pool_(video::PixelBufferPool::make(video::PixelFormat::k420v, configuration.width, configuration.height,
                                         static_cast<size_t>(std::max(configuration.queueDepth, 1)))) {}

bool SimCaptureStream::running() const {
  std::lock_guard lock(mu_);
  return running_;
}
bool SimCaptureStream::hasOutput() const {
  std::lock_guard lock(mu_);
  return output_ != nullptr;
}
int SimCaptureStream::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

void SimCaptureStream::deliver(FrameStatus status, bool valid) {
  std::shared_ptr<StreamOutput> output;
  tal::base::SerialQueue* queue = nullptr;
  std::shared_ptr<video::PixelBuffer> picture;
  {
    std::lock_guard lock(mu_);
    if (!output_ || queue_ == nullptr) return;
    output = output_;
    queue = queue_;
    picture = pool_ ? pool_->create() : nullptr;  // none when the queue depth's buffers are all held
    if (picture) video::paintTestPattern(*picture, frameIndex_++);
  }
  StreamSample sample{valid, status, std::move(picture)};
  queue->async([output, sample] { output->streamDidOutput(sample, OutputType::screen); });
}

void SimCaptureStream::stopWithError(const CaptureError& error) {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    ++runs_;
  }
  if (const auto d = delegate_.lock()) d->streamDidStop(error);
}

std::expected<void, CaptureError> SimCaptureStream::addOutput(const std::shared_ptr<StreamOutput>& output,
                                                              OutputType type, tal::base::SerialQueue& sampleQueue) {
  if (addOutputError_) return std::unexpected(*addOutputError_);
  std::lock_guard lock(mu_);
  if (type != OutputType::screen || output_) {
    return std::unexpected(CaptureError{"output not added", kCaptureErrorDomain, kErrorAlreadyRunning});
  }
  output_ = output;
  queue_ = &sampleQueue;
  return {};
}

std::expected<void, CaptureError> SimCaptureStream::removeOutput(const StreamOutput* output, OutputType type) {
  std::lock_guard lock(mu_);
  if (type != OutputType::screen || output_.get() != output || output == nullptr) {
    return std::unexpected(CaptureError{"no such output", kCaptureErrorDomain, kErrorBadConfiguration});
  }
  output_.reset();
  queue_ = nullptr;
  return {};
}

void SimCaptureStream::startCapture(std::function<void(std::optional<CaptureError>)> done) {
  if (startError_) {
    done(startError_);
    return;
  }
  {
    std::lock_guard lock(mu_);
    running_ = true;
    ++runs_;
  }
  done(std::nullopt);
  scheduleFrame();
}

void SimCaptureStream::scheduleFrame() {
  tal::base::SerialQueue* queue = nullptr;
  uint64_t run = 0;
  {
    std::lock_guard lock(mu_);
    if (!frameInterval_ || !running_ || queue_ == nullptr) return;
    queue = queue_;
    run = runs_;
  }
  std::weak_ptr<SimCaptureStream> weak = weak_from_this();
  queue->asyncAfter(*frameInterval_, [weak, run] {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (run != self->runs_ || !self->running_) return;
    }
    self->deliver();
    self->scheduleFrame();
  });
}

void SimCaptureStream::stopCapture(std::function<void(std::optional<CaptureError>)> done) {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    ++runs_;
    ++stops_;
  }
  done(std::nullopt);
}

// ---- facility ----

void SimWindowCapture::failAddOutput(std::optional<CaptureError> error) {
  std::lock_guard lock(mu_);
  addOutputError_ = std::move(error);
}
void SimWindowCapture::failStart(std::optional<CaptureError> error) {
  std::lock_guard lock(mu_);
  startError_ = std::move(error);
}
void SimWindowCapture::deliverEvery(std::optional<int64_t> intervalNanos) {
  std::lock_guard lock(mu_);
  interval_ = intervalNanos;
}

std::vector<std::shared_ptr<SimCaptureStream>> SimWindowCapture::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

std::shared_ptr<SimCaptureStream> SimWindowCapture::lastStream() const {
  std::lock_guard lock(mu_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::shared_ptr<CaptureStream> SimWindowCapture::makeStream(const ContentFilter& filter,
                                                            const StreamConfiguration& configuration,
                                                            const std::shared_ptr<StreamOutput>& delegate) {
  std::lock_guard lock(mu_);
  auto stream =
      std::make_shared<SimCaptureStream>(filter, configuration, delegate, addOutputError_, startError_, interval_);
  streams_.push_back(stream);
  return stream;
}

}  // namespace platform::capture
