#include "platform/capture/sim_window_capture.h"

#include <algorithm>
#include <utility>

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

namespace {
std::shared_ptr<video::PixelBufferPool> poolFor(const StreamConfiguration& c) {
  return video::PixelBufferPool::make(c.pixelFormat, c.width, c.height, static_cast<size_t>(std::max(c.queueDepth, 1)));
}
}  // namespace

SimCaptureStream::SimCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamOutput> delegate, SimStreamScript script)
    : filter_(std::move(filter)),
      delegate_(std::move(delegate)),
      script_(script),
      configuration_(configuration),
      pool_(poolFor(configuration)) {}

SimCaptureStream::SimCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamOutput> delegate, std::optional<CaptureError> addOutputError,
                                   std::optional<CaptureError> startError, std::optional<int64_t> frameIntervalNanos)
    : SimCaptureStream(std::move(filter), configuration, std::move(delegate),
                       SimStreamScript{std::move(addOutputError), std::move(startError), false, frameIntervalNanos,
                                       nullptr}) {}

StreamConfiguration SimCaptureStream::configuration() const {
  std::lock_guard lock(mu_);
  return configuration_;
}
bool SimCaptureStream::running() const {
  std::lock_guard lock(mu_);
  return running_;
}
bool SimCaptureStream::hasOutput() const {
  std::lock_guard lock(mu_);
  return output_ != nullptr;
}
int SimCaptureStream::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}
int SimCaptureStream::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}
int SimCaptureStream::updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}
bool SimCaptureStream::startPending() const {
  std::lock_guard lock(mu_);
  return heldStart_ != nullptr;
}
void SimCaptureStream::failUpdates(std::optional<CaptureError> error) {
  std::lock_guard lock(mu_);
  updateError_ = std::move(error);
}

uint64_t SimCaptureStream::now() const {
  const tal::base::Clock& clock = script_.clock ? *script_.clock : tal::base::SystemClock::instance();
  return static_cast<uint64_t>(clock.monotonicNanos());
}

void SimCaptureStream::deliver(FrameStatus status, bool valid) {
  std::shared_ptr<video::PixelBuffer> picture;
  {
    std::lock_guard lock(mu_);
    if (!output_ || queue_ == nullptr) return;
    picture = pool_ ? pool_->create() : nullptr;  // none when the queue depth's buffers are all held
    if (!picture && pool_ && status == FrameStatus::complete) {
      // A picture no buffer could take is told as dropped, as the X11 streams do.
      queue_->async([output = output_] { output->streamDidDropFrame(OutputType::screen, DropCause::noBuffer); });
      return;
    }
    if (picture && picture->format() == video::PixelFormat::k420v) video::paintTestPattern(*picture, frameIndex_);
    ++frameIndex_;
  }
  StreamSample sample{valid, status, std::move(picture)};
  sample.presentationHostTicks = now();
  sample.displayTimeHostTicks = sample.presentationHostTicks;
  sample.contentScale = 1.0;
  sample.scaleFactor = filter_.pointPixelScale;
  sample.contentRect = Bounds{0, 0, filter_.contentRect.width, filter_.contentRect.height};
  deliverSample(sample);
}

void SimCaptureStream::deliverSample(const StreamSample& sample) {
  std::shared_ptr<StreamOutput> output;
  tal::base::SerialQueue* queue = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!output_ || queue_ == nullptr) return;
    output = output_;
    queue = queue_;
  }
  queue->async([output, sample] { output->streamDidOutput(sample, OutputType::screen); });
}

void SimCaptureStream::tellDropped(DropCause cause) {
  std::lock_guard lock(mu_);
  if (!output_ || queue_ == nullptr) return;
  queue_->async([output = output_, cause] { output->streamDidDropFrame(OutputType::screen, cause); });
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
  if (script_.addOutputError) return std::unexpected(*script_.addOutputError);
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
  {
    std::lock_guard lock(mu_);
    ++starts_;
    if (script_.holdStart) {
      heldStart_ = std::move(done);
      return;
    }
  }
  started(std::move(done), script_.startError);
}

void SimCaptureStream::completeStart(std::optional<CaptureError> error) {
  std::function<void(std::optional<CaptureError>)> done;
  {
    std::lock_guard lock(mu_);
    done = std::exchange(heldStart_, nullptr);
  }
  if (!done) return;
  started(std::move(done), error ? error : script_.startError);
}

void SimCaptureStream::started(std::function<void(std::optional<CaptureError>)> done,
                               std::optional<CaptureError> error) {
  if (error) {
    done(error);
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
    if (!script_.frameIntervalNanos || !running_ || queue_ == nullptr) return;
    queue = queue_;
    run = runs_;
  }
  std::weak_ptr<SimCaptureStream> weak = weak_from_this();
  queue->asyncAfter(*script_.frameIntervalNanos, [weak, run] {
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

void SimCaptureStream::updateConfiguration(const StreamConfiguration& configuration,
                                           std::function<void(std::optional<CaptureError>)> done) {
  std::optional<CaptureError> error;
  {
    std::lock_guard lock(mu_);
    ++updates_;
    error = updateError_;
    if (!error) {
      if (configuration.width != configuration_.width || configuration.height != configuration_.height ||
          configuration.pixelFormat != configuration_.pixelFormat) {
        pool_ = poolFor(configuration);
      }
      configuration_ = configuration;
    }
  }
  done(error);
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
void SimWindowCapture::failStart(video::PixelFormat format, std::optional<CaptureError> error) {
  std::lock_guard lock(mu_);
  if (error) {
    startErrorByFormat_[format] = *error;
  } else {
    startErrorByFormat_.erase(format);
  }
}
void SimWindowCapture::holdStarts(bool hold) {
  std::lock_guard lock(mu_);
  holdStarts_ = hold;
}
void SimWindowCapture::deliverEvery(std::optional<int64_t> intervalNanos) {
  std::lock_guard lock(mu_);
  interval_ = intervalNanos;
}
void SimWindowCapture::setClock(const tal::base::Clock* clock) {
  std::lock_guard lock(mu_);
  clock_ = clock;
}
void SimWindowCapture::setPointPixelScale(std::optional<double> scale) {
  std::lock_guard lock(mu_);
  pointPixelScale_ = scale;
}

std::vector<std::shared_ptr<SimCaptureStream>> SimWindowCapture::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

std::shared_ptr<SimCaptureStream> SimWindowCapture::lastStream() const {
  std::lock_guard lock(mu_);
  return streams_.empty() ? nullptr : streams_.back();
}

ContentFilter SimWindowCapture::scaled(ContentFilter filter) const {
  std::lock_guard lock(mu_);
  if (pointPixelScale_) filter.pointPixelScale = *pointPixelScale_;
  return filter;
}

ContentFilter SimWindowCapture::windowFilter(const Window& window) {
  return scaled(WindowCapture::windowFilter(window));
}
ContentFilter SimWindowCapture::displayFilter(const Display& display, const std::vector<Window>& excludingWindows) {
  return scaled(WindowCapture::displayFilter(display, excludingWindows));
}
ContentFilter SimWindowCapture::displayFilter(const Display& display,
                                              const std::vector<RunningApplication>& excludingApplications,
                                              const std::vector<Window>& exceptingWindows) {
  return scaled(WindowCapture::displayFilter(display, excludingApplications, exceptingWindows));
}

std::shared_ptr<CaptureStream> SimWindowCapture::makeStream(const ContentFilter& filter,
                                                            const StreamConfiguration& configuration,
                                                            const std::shared_ptr<StreamOutput>& delegate) {
  std::lock_guard lock(mu_);
  SimStreamScript script{addOutputError_, startError_, holdStarts_, interval_, clock_};
  if (const auto it = startErrorByFormat_.find(configuration.pixelFormat); it != startErrorByFormat_.end()) {
    script.startError = it->second;
  }
  auto stream = std::make_shared<SimCaptureStream>(filter, configuration, delegate, std::move(script));
  streams_.push_back(stream);
  return stream;
}

}  // namespace platform::capture
