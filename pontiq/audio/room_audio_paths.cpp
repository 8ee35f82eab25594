#include "pontiq/audio/room_audio_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "base/executor.h"
#include "pontiq/audio/sample_conversion.h"

namespace pontiq::audio {

namespace {
constexpr uint32_t kPacerPrime = 1440;
constexpr uint32_t kPacerTarget = 1440;
constexpr uint32_t kPacerHigh = 4800;
constexpr int kMaxChannels = 64;
constexpr uint64_t kPeriodNs = 10'000'000;
constexpr uint64_t kMaxCatchUp = 10;
constexpr size_t kStep = 480;  // the ring's frames in 10 ms

// A backlog at the pacer's bound while it plays means the reader was held up (its thread, or the
// device behind it). What the pacer's cut would keep need not follow on from what comes next (a
// full ring drops the newest frames), and a reader catching up asks for more than that at once (a
// sound server refilling after it ran dry, a sender's overdue pieces), running it dry halfway: a
// second gap. So the backlog goes, and the ring primes again from fresh audio; the catch-up plays
// silence. Within a step of the bound, since the writer goes on meanwhile. (A backlog that came
// while the reader starved is the writer's catching up: the pacer's cut serves it.) Answers whether
// it restarted.
bool restartAfterStall(room_audio_ring* ring, room_audio_pacer& pacer) {
  if (!pacer.primed || room_audio_ring_available(ring) + kStep <= pacer.high_frames) return false;
  room_audio_ring_drop_buffered(ring);
  room_audio_pacer_init(&pacer, kPacerPrime, kPacerTarget, kPacerHigh);
  return true;
}
}  // namespace

bool SourceGate::tryEnter() {
  if (!lock_.try_lock()) return false;
  if (!open_) {
    lock_.unlock();
    return false;
  }
  return true;
}

void SourceGate::leave() {
  lock_.unlock();
}

void SourceGate::close() {
  std::lock_guard guard(lock_);
  open_ = false;
}

void SourceGate::exclusive(const std::function<void()>& fn) {
  std::lock_guard guard(lock_);
  fn();
}

MonoFeeder::MonoFeeder(room_audio_ring* ring, room_audio_shm* micIOFrom, std::shared_ptr<void> owner)
    : ring_(ring), micIOFrom_(micIOFrom), owner_(std::move(owner)) {}

void MonoFeeder::prepare(const AudioStreamShape& shape) {
  if (shape.channels < 1 || shape.channels > kMaxChannels || !std::isfinite(shape.sampleRate) ||
      shape.sampleRate < 8000 || shape.sampleRate > 384000) {
    return;
  }
  resampler_.emplace(shape.sampleRate, roomAudioSampleRate, kChunk);
  outputCapacity_ = resampler_->maxOutput(kChunk);
  output_.assign(static_cast<size_t>(outputCapacity_), 0.0f);
}

void MonoFeeder::consume(const float* input, int frames, int channels) {
  if (input == nullptr || frames < 1 || channels < 1 || channels > kMaxChannels || !resampler_) return;
  // The gate comes first: once it is closed the region may be gone, mic word included.
  if (!gate_.tryEnter()) return;
  if (micIOFrom_ == nullptr || room_audio_shm_io(micIOFrom_, 0)) {
    for (int off = 0; off < frames; off += kChunk) {
      const int n = std::min(kChunk, frames - off);
      downmixToMono(input + static_cast<ptrdiff_t>(off) * channels, n, channels, mono_.data());
      const int out = resampler_->push(mono_.data(), n, output_.data(), outputCapacity_);
      if (out > 0) room_audio_ring_write(ring_, output_.data(), static_cast<size_t>(out));
    }
  }
  gate_.leave();
}

AudioBlock MonoFeeder::block() {
  return [self = shared_from_this()](float* samples, int frames, int channels) {
    self->consume(samples, frames, channels);
  };
}

LaptopSpeakerPlayer::LaptopSpeakerPlayer(room_audio_ring* ring) : ring_(ring) {
  room_audio_pacer_init(&pacer_, kPacerPrime, kPacerTarget, kPacerHigh);
}

void LaptopSpeakerPlayer::setDeviceRate(double rate) {
  gate_.exclusive([&] {
    resampler_.reset();
    if (std::isfinite(rate) && rate >= 8000 && rate <= 384000) resampler_.emplace(roomAudioSampleRate, rate, kChunk);
  });
}

void LaptopSpeakerPlayer::render(float* output, int frames, int channels) {
  if (output == nullptr || frames <= 0 || channels < 1) return;
  const size_t total = static_cast<size_t>(frames) * static_cast<size_t>(channels);
  if (!gate_.tryEnter()) {
    std::fill(output, output + total, 0.0f);
    return;
  }
  if (!resampler_ || channels > kMaxChannels) {
    std::fill(output, output + total, 0.0f);
    gate_.leave();
    return;
  }
  // Nothing from before a stall follows it, not even the frame the resampler holds.
  if (restartAfterStall(ring_, pacer_)) resampler_->reset();
  // Priming with less than the device asks for now would play that much and wait for the next
  // priming, a gap: the ring primes on a request it can serve whole.
  const auto asked = static_cast<size_t>(resampler_->inputFor(frames));
  if (!pacer_.primed && asked <= pacer_.high_frames && room_audio_ring_available(ring_) < asked) {
    std::fill(output, output + total, 0.0f);
    gate_.leave();
    return;
  }
  for (int off = 0; off < frames; off += kChunk) {
    const int n = std::min(kChunk, frames - off);
    resampler_->pull(mono_.data(), n, [this](float* dst, int k) {
      const size_t got = room_audio_ring_read(ring_, &pacer_, dst, static_cast<size_t>(k));
      std::fill(dst + std::min(got, static_cast<size_t>(k)), dst + k, 0.0f);
    });
    float* out = output + static_cast<ptrdiff_t>(off) * channels;
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < channels; ++c) out[static_cast<ptrdiff_t>(i) * channels + c] = mono_[static_cast<size_t>(i)];
    }
  }
  gate_.leave();
}

AudioBlock LaptopSpeakerPlayer::block() {
  return [self = shared_from_this()](float* samples, int frames, int channels) {
    self->render(samples, frames, channels);
  };
}

SpeakerSender::SpeakerSender(room_audio_ring* ring, std::shared_ptr<void> owner, tal::base::SerialQueue& queue,
                             std::shared_ptr<RoomAudioScheduler> scheduler, std::function<uint64_t()> now, Send send,
                             std::string name, std::function<void(const std::string&)> log)
    : ring_(ring),
      owner_(std::move(owner)),
      queue_(queue),
      scheduler_(std::move(scheduler)),
      now_(std::move(now)),
      send_(std::move(send)),
      name_(std::move(name)),
      log_(std::move(log)) {
  room_audio_pacer_init(&pacer_, kPacerPrime, kPacerTarget, kPacerHigh);
}

void SpeakerSender::start() {
  queue_.sync([this] {
    if (running_) return;
    running_ = true;
    startNs_ = now_();
    stepsDone_ = 0;
    std::weak_ptr<SpeakerSender> weak = weak_from_this();
    timer_ = scheduler_->repeating(static_cast<int64_t>(kPeriodNs), queue_, [weak] {
      if (auto self = weak.lock()) self->pump();
    });
  });
}

void SpeakerSender::stop() {
  std::optional<std::string> line;
  queue_.sync([this, &line] {
    if (!running_) return;
    running_ = false;
    if (timer_) timer_->cancel();
    timer_.reset();
    line = fmt::format("room_audio.speaker_stopped source={} sent={} dropped={} failed={}", name_, sent_, dropped_,
                       failed_);
  });
  if (line && log_) log_(*line);
}

void SpeakerSender::pump() {
  assert(queue_.isCurrent());
  if (!running_) return;
  const uint64_t now = now_();
  if (now < startNs_) return;
  const uint64_t due = (now - startNs_) / kPeriodNs;
  if (stepsDone_ >= due) return;
  uint64_t behind = due - stepsDone_;
  if (behind > kMaxCatchUp) {
    stepsDone_ = due - kMaxCatchUp;
    behind = kMaxCatchUp;
  }
  for (uint64_t i = 0; i < behind; ++i) step();
  stepsDone_ += behind;
}

void SpeakerSender::step() {
  restartAfterStall(ring_, pacer_);
  const size_t got = room_audio_ring_read(ring_, &pacer_, floats_.data(), floats_.size());
  std::fill(floats_.begin() + static_cast<ptrdiff_t>(std::min(got, floats_.size())), floats_.end(), 0.0f);
  for (size_t i = 0; i < floats_.size(); ++i) pcm_[i] = int16Sample(floats_[i]);
  switch (send_ ? send_(pcm_.data(), kPiece) : SpeakerSendResult::failed) {
    case SpeakerSendResult::sent:
      ++sent_;
      break;
    case SpeakerSendResult::dropped:
      ++dropped_;
      break;
    case SpeakerSendResult::failed:
      ++failed_;
      break;
  }
}

}  // namespace pontiq::audio
