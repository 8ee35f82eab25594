#include "pontiq/media/screen/present_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "pontiq/media/screen/log_token.h"

namespace pontiq::media {

void UnitGate::open() {
  std::lock_guard lock(lock_);
  isOpen_ = true;
}

void UnitGate::close() {
  std::lock_guard lock(lock_);
  isOpen_ = false;
}

void UnitGate::deliver(const EncodedUnit& unit) {
  std::lock_guard lock(lock_);
  if (isOpen_) onUnit_(unit);
}

PresentSession::PresentSession(tal::base::SerialQueue& queue, std::function<uint64_t()> clock,
                               EncoderFactory makeEncoder, std::shared_ptr<UnitGate> gate,
                               std::function<void()> onPresenting, std::function<void(const std::string&)> onFatal,
                               std::function<void(const std::string&)> log)
    : queue_(queue),
      clock_(std::move(clock)),
      makeEncoder_(std::move(makeEncoder)),
      gate_(std::move(gate)),
      onPresenting_(std::move(onPresenting)),
      onFatal_(std::move(onFatal)),
      log_(std::move(log)) {}

void PresentSession::checkQueue() const {
  if (!queue_.isCurrent()) {
    std::fprintf(stderr, "PresentSession used off its queue %s\n", queue_.label().c_str());
    std::abort();
  }
}

void PresentSession::begin(PresentSize size) {
  checkQueue();
  if (begun_ || ended_) return;
  auto gate = gate_;
  auto made = makeEncoder_(size, [gate](EncodedUnit unit) { gate->deliver(unit); });
  if (!made) {
    // The first encoder is not retried: the run cannot present at all.
    ended_ = true;
    onFatal_("encoder-create-" + logToken(made.error()));
    return;
  }
  encoder_ = std::move(*made);
  size_ = size;
  begun_ = true;
  onPresenting_();
  gate_->open();
  if (lastBuffer_) {
    uint64_t now = clock_();
    bool keyframe = pacer_.frame(now);
    encode(lastBuffer_, now, keyframe);
  }
}

void PresentSession::ingest(PixelBufferRef buffer) {
  checkQueue();
  if (ended_) return;
  lastBuffer_ = std::move(buffer);
  if (!begun_) return;  // before the session begins only the newest frame is kept
  uint64_t now = clock_();
  bool keyframe = pacer_.frame(now);
  encode(lastBuffer_, now, keyframe);
}

void PresentSession::tick() {
  checkQueue();
  uint64_t now = clock_();
  if (!begun_ || ended_ || !lastBuffer_) return;
  if (auto keyframe = pacer_.tick(now)) encode(lastBuffer_, now, *keyframe);
}

void PresentSession::keyframeNow() {
  checkQueue();
  pacer_.keyframeWanted = true;  // remembered in every state, served at the next encode
  if (!begun_ || ended_ || !lastBuffer_) return;
  uint64_t now = clock_();
  bool keyframe = pacer_.frame(now);
  encode(lastBuffer_, now, keyframe);
}

void PresentSession::end() {
  checkQueue();
  if (ended_) return;
  ended_ = true;
  // Closed before the encoder goes, so a unit it still finishes never reaches the caller.
  gate_->close();
  if (encoder_) {
    encoder_->invalidate();
    encoder_.reset();
  }
  lastBuffer_.reset();
}

void PresentSession::encode(const PixelBufferRef& buffer, uint64_t now, bool keyframe) {
  const uint64_t pts = lastPtsNs_ ? std::max(now, *lastPtsNs_ + 1) : now;
  if (!encoder_) {
    if (!size_) return;
    auto gate = gate_;
    auto made = makeEncoder_(*size_, [gate](EncodedUnit unit) { gate->deliver(unit); });
    if (!made) {
      // The picture that was to start the new encoder was never encoded: its keyframe is still due.
      pacer_.keyframeWanted = true;
      failed("encoder-create-" + logToken(made.error()));
      return;
    }
    encoder_ = std::move(*made);
  }
  auto result = encoder_->encode(buffer, pts, keyframe);
  if (!result) {
    encoder_->invalidate();
    encoder_.reset();
    pacer_.keyframeWanted = true;  // the next encoder starts with a keyframe
    failed("encode-" + logToken(result.error()));
    return;
  }
  lastPtsNs_ = pts;
  consecutiveFailures_ = 0;
}

void PresentSession::failed(const std::string& reason) {
  int n = ++consecutiveFailures_;
  log_(fmt::format("room_link.present_encode_failed count={} reason={}", n, reason));
  if (n > 4) {
    end();
    onFatal_(reason);
  }
}

}  // namespace pontiq::media
