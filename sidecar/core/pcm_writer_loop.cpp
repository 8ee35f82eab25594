#include "sidecar/core/pcm_writer_loop.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "sidecar/core/host_clock.h"

namespace sidecar::core {

namespace {

constexpr uint64_t k2To48 = uint64_t{1} << 48;

bool usableRate(double rate) {
  return rate >= kMinSourceRate && rate <= kMaxSourceRate;
}

// Rates in log lines are whole numbers with the fraction cut off.
uint64_t wholeHz(double rate) {
  return rate > 0 ? static_cast<uint64_t>(rate) : 0;
}

}  // namespace

uint64_t unwrapHostTime48(uint64_t low48, uint64_t nowTicks) {
  uint64_t full = (nowTicks & ~kHostTimeMask48) | (low48 & kHostTimeMask48);
  if (full > nowTicks && nowTicks >= k2To48) full -= k2To48;
  return full;
}

WriterLoopClock WriterLoopClock::system() {
  return {[] { return HostClock::nowTicks(); }, [](uint64_t ticks) { return HostClock::ticksToNanos(ticks); },
          [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }};
}

PcmWriterLoop::PcmWriterLoop(CaptureChannel& channel, Atomic<uint64_t>& pendingDroppedOut, FrameWriter& writer,
                             LogFn log, WriterLoopClock clock)
    : ch_(channel),
      pendingDroppedOut_(pendingDroppedOut),
      writer_(writer),
      log_(std::move(log)),
      clock_(std::move(clock)),
      batch_(batchSamples),
      mono_(batchSamples),
      matcher_([&] {
        const double rate = static_cast<double>(static_cast<uint32_t>(channel.sourceRate.load()));
        return usableRate(rate) ? rate : RateMatcher::targetRate;
      }()) {
  resampled_.reserve(98'304);
  pcm_.reserve(32'768);
  seenGeneration_ = static_cast<uint32_t>(ch_.sourceRate.load() >> 32);
}

void PcmWriterLoop::run() {
  while (pass() != Pass::stopped) {
  }
  ch_.writerDone.release();
}

PcmWriterLoop::Pass PcmWriterLoop::pass() {
  const int64_t channels = std::max(ch_.channels, 1);
  // 1. A whole number of frames.
  const int64_t want = batchSamples - batchSamples % channels;
  const int64_t got = ch_.ring.read(batch_.data(), want);
  if (got == 0) {
    if (ch_.stopWriter.load()) return Pass::stopped;
    clock_.idleSleep();
    return Pass::idle;
  }
  // 2.
  const int64_t frames = got / channels;

  // 3. Frames the ring had to refuse still move the timeline, so later samples keep their times.
  const int64_t dropped = ch_.ring.droppedSamples();
  if (dropped > lastDropped_) {
    const auto droppedFrames = static_cast<uint64_t>(dropped / channels - lastDropped_ / channels);
    const auto lost = static_cast<uint64_t>(static_cast<double>(droppedFrames) * RateMatcher::targetRate /
                                            matcher_.sourceRate());
    pendingDroppedOut_.wrappingAdd(std::max<uint64_t>(lost, 1));
    matcher_.skip(droppedFrames);
    framesDelivered_ += droppedFrames;
    lastDropped_ = dropped;
  }

  // 4. The latest buffer, and whether this batch ends with it.
  const uint64_t latestWord = ch_.latestBuffer.load();
  const uint64_t nowTicks = clock_.nowTicks();
  const bool latestKnown = latestWord != 0;
  uint64_t latestFrames = 0;
  uint64_t latestHostNs = 0;
  bool endsWithLatest = false;
  if (latestKnown) {
    latestFrames = latestWord >> 48;
    latestHostNs = clock_.ticksToNanos(unwrapHostTime48(latestWord & kHostTimeMask48, nowTicks));
    endsWithLatest = ch_.ring.fillLevel() == 0;
  }

  // 5. The device's rate.
  const double rateBefore = matcher_.sourceRate();
  const uint64_t rateWord = ch_.sourceRate.load();
  const double newRate = static_cast<double>(static_cast<uint32_t>(rateWord));
  if (usableRate(newRate) && newRate != matcher_.sourceRate()) matcher_.update(newRate);

  // 6. Rate notices.
  const auto generation = static_cast<uint32_t>(rateWord >> 32);
  if (generation != seenGeneration_) {
    const uint32_t diff = generation - seenGeneration_;
    if (notice_) {
      notice_->count += diff;
    } else {
      notice_ = PendingNotice{rateBefore, diff};
    }
    seenGeneration_ = generation;
    window_.reset();
    warning_.reset();
  }

  // 7. Base time and re-anchoring.
  bool skipRateCheck = false;
  if (!baseNs_) {
    const uint64_t first = ch_.firstHostTime.load();
    if (first != 0) baseNs_ = clock_.ticksToNanos(first);
  }
  if (!baseNs_) {
    if (notice_) {
      log_(fmt::format("source rate changed: {} Hz \u2192 {} Hz (aggregate nominal rate, before the first buffer)",
                       wholeHz(notice_->fromRate), wholeHz(matcher_.sourceRate())));
      notice_.reset();
    }
  } else if (notice_) {
    if (!latestKnown || !endsWithLatest) {
      // Only a batch that ends with a buffer of known time can be placed on the host clock.
      skipRateCheck = true;
    } else {
      const uint64_t start =
          anchoredBatchStartNs(latestHostNs, latestFrames, static_cast<uint64_t>(frames), matcher_.sourceRate());
      const uint64_t relative = start >= *baseNs_ ? start - *baseNs_ : 0;
      const int64_t c = matcher_.reanchor(relative);
      const std::string timeline =
          c >= 0 ? fmt::format("timeline corrected {:+.1f} ms", static_cast<double>(c) / 1e6)
                 : fmt::format("timeline anchor {:.1f} ms behind the last sent frame, held there (never backwards)",
                               -static_cast<double>(c) / 1e6);
      const std::string count = notice_->count == 1 ? "1 notice" : fmt::format("{} notices", notice_->count);
      if (notice_->fromRate == matcher_.sourceRate()) {
        log_(fmt::format("source rate changed and back: still {} Hz (aggregate nominal rate, {}), {}",
                         wholeHz(matcher_.sourceRate()), count, timeline));
      } else {
        log_(fmt::format("source rate changed: {} Hz \u2192 {} Hz (aggregate nominal rate, {}), {}",
                         wholeHz(notice_->fromRate), wholeHz(matcher_.sourceRate()), count, timeline));
      }
      notice_.reset();
    }
  }

  // 8.
  framesDelivered_ += static_cast<uint64_t>(frames);

  // 9. Does the device deliver what its nominal rate says? Reported only when no rate notice follows
  // within one second of device time, and once per capture.
  if (!rateCheckEnded_ && !skipRateCheck && latestKnown && endsWithLatest &&
      (framesDelivered_ >= latestFrames || latestFrames == 0)) {
    const uint64_t f = framesDelivered_ - latestFrames;
    const uint64_t h = latestHostNs;
    if (warning_ && h >= warning_->deadlineNs) {
      log_(warning_->text);
      warning_.reset();
      rateCheckEnded_ = true;
    } else if (const auto report = window_.observe(f, h, latestFrames, matcher_.sourceRate()); report && !warning_) {
      warning_ = PendingWarning{
          fmt::format("WARNING: the aggregate delivered {:.0f} Hz ({} frames in {:.3f} s of host time) but its "
                      "nominal rate is {:.0f} Hz \u2014 timestamps and pitch assume the nominal rate",
                      report->delivered, report->frames, static_cast<double>(report->spanNs) / 1e9,
                      matcher_.sourceRate()),
          h + 1'000'000'000};
    }
  }

  // 10. Mono, then 48 kHz.
  resampled_.clear();
  const float* input = batch_.data();
  if (channels > 1) {
    const float scale = 1.0f / static_cast<float>(channels);
    for (int64_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (int64_t c = 0; c < channels; ++c) sum += batch_[static_cast<size_t>(i * channels + c)];
      mono_[static_cast<size_t>(i)] = sum * scale;
    }
    input = mono_.data();
  }
  const uint64_t batchStart = matcher_.process(input, frames, resampled_);

  // 11. Stamps come from the sample count, not from the buffers' own host times.
  const uint64_t stamp = (baseNs_ ? *baseNs_ : clock_.ticksToNanos(clock_.nowTicks())) + batchStart;

  // 12.
  if (resampled_.empty()) return Pass::wrote;

  // 13.
  pcm_.clear();
  for (const float x : resampled_) pcm_.push_back(floatToS16(x));

  // 14. Pure digital silence for 10 s usually means the capture permission is missing.
  if (!soundHeard_) {
    const bool anySound = std::any_of(pcm_.begin(), pcm_.end(), [](int16_t s) { return s != 0; });
    if (anySound) {
      soundHeard_ = true;
    } else if (!silenceWarned_ && matcher_.elapsedNs() >= silenceWarningNs) {
      log_(
          "WARNING: 10 s of pure digital silence since start_tap \u2014 likely the System Audio Recording permission "
          "is missing (tap creation succeeds but delivers silence) or nothing is playing");
      silenceWarned_ = true;
    }
  }

  // 15.
  writer_.writePCM(stamp, pcm_);
  return Pass::wrote;
}

}  // namespace sidecar::core
