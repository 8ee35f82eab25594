#include "platform/audio/tap_mixer.h"

#include <algorithm>

namespace platform::audio {

FrameRing::FrameRing(uint32_t channels, size_t capacityFrames)
    : channels_(channels), capacity_(capacityFrames), samples_(capacityFrames * channels) {}

size_t FrameRing::write(std::span<const float> samples) {
  const uint64_t w = written_.load(std::memory_order_relaxed);
  const uint64_t r = read_.load(std::memory_order_acquire);
  const size_t room = capacity_ - static_cast<size_t>(w - r);
  const size_t frames = std::min(samples.size() / channels_, room);
  for (size_t f = 0; f < frames; ++f) {
    const size_t at = static_cast<size_t>((w + f) % capacity_) * channels_;
    std::copy_n(samples.data() + f * channels_, channels_, samples_.data() + at);
  }
  written_.store(w + frames, std::memory_order_release);
  return frames;
}

size_t FrameRing::available() const {
  return static_cast<size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

void FrameRing::skip(size_t frames) {
  read_.store(read_.load(std::memory_order_relaxed) + std::min(frames, available()), std::memory_order_release);
}

size_t FrameRing::addInto(std::span<float> out, size_t frames) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const size_t n = std::min({frames, available(), out.size() / channels_});
  for (size_t f = 0; f < n; ++f) {
    const float* in = samples_.data() + static_cast<size_t>((r + f) % capacity_) * channels_;
    for (uint32_t c = 0; c < channels_; ++c) out[f * channels_ + c] += in[c];
  }
  read_.store(r + n, std::memory_order_release);
  return n;
}

TapMixer::TapMixer(uint32_t channels) : channels_(channels) {}

std::shared_ptr<FrameRing> TapMixer::addStream() {
  // Room for the most a stream may run ahead, and the server's bursts on top.
  auto ring = std::make_shared<FrameRing>(channels_, 2 * (kMaxAheadFrames + kFramesPerCycle));
  std::lock_guard lock(mu_);
  rings_.push_back(ring);
  return ring;
}

void TapMixer::removeStream(const std::shared_ptr<FrameRing>& ring) {
  std::lock_guard lock(mu_);
  std::erase(rings_, ring);
}

size_t TapMixer::streamCount() const {
  std::lock_guard lock(mu_);
  return rings_.size();
}

void TapMixer::mix(std::span<float> out) {
  {
    std::lock_guard lock(mu_);
    current_.assign(rings_.begin(), rings_.end());
  }
  std::fill(out.begin(), out.end(), 0.0f);
  for (const auto& ring : current_) {
    const size_t ahead = ring->available();
    if (ahead > kMaxAheadFrames + kFramesPerCycle) ring->skip(ahead - kMaxAheadFrames - kFramesPerCycle);
    ring->addInto(out, kFramesPerCycle);
  }
}

}  // namespace platform::audio
