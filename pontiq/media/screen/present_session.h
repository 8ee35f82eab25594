#pragma once
// The encode pipeline of one presenting run. Every captured frame, every 100 ms tick and every
// keyframe request meets the frame pacer; what it lets through is encoded with a strictly increasing
// presentation time, and the units leave through the run's gate while the session is live. A failed
// encoder is replaced; five failures in a row end the session.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/executor.h"
#include "pontiq/media/screen/annex_b.h"
#include "pontiq/media/screen/frame_pacer.h"
#include "pontiq/media/screen/h264_encoder.h"
#include "pontiq/media/screen/present_size.h"

namespace pontiq::media {

// Lets units through while open. Delivery holds the lock while the caller's closure runs, so once
// close() returns nothing more is delivered; the lock is recursive, so the closure may close.
class UnitGate {
 public:
  explicit UnitGate(std::function<void(const EncodedUnit&)> onUnit) : onUnit_(std::move(onUnit)) {}
  void open();
  void close();
  void deliver(const EncodedUnit& unit);

 private:
  std::recursive_mutex lock_;
  bool isOpen_ = false;
  const std::function<void(const EncodedUnit&)> onUnit_;
};

class PresentSession {
 public:
  using UnitSink = std::function<void(EncodedUnit)>;
  using EncoderFactory =
      std::function<std::expected<std::shared_ptr<UnitEncoder>, EncoderError>(PresentSize, UnitSink)>;
  using PixelBufferRef = std::shared_ptr<const platform::video::PixelBuffer>;

  // Every operation runs on queue; a call from elsewhere stops the process.
  PresentSession(tal::base::SerialQueue& queue, std::function<uint64_t()> clock, EncoderFactory makeEncoder,
                 std::shared_ptr<UnitGate> gate, std::function<void()> onPresenting,
                 std::function<void(const std::string&)> onFatal, std::function<void(const std::string&)> log);
  PresentSession(const PresentSession&) = delete;
  PresentSession& operator=(const PresentSession&) = delete;

  void begin(PresentSize size);
  void ingest(PixelBufferRef buffer);
  void tick();
  void keyframeNow();
  void end();

  bool begun() const { return begun_; }
  bool ended() const { return ended_; }

 private:
  void checkQueue() const;
  void encode(const PixelBufferRef& buffer, uint64_t now, bool keyframe);
  void failed(const std::string& reason);

  tal::base::SerialQueue& queue_;
  const std::function<uint64_t()> clock_;
  const EncoderFactory makeEncoder_;
  const std::shared_ptr<UnitGate> gate_;
  const std::function<void()> onPresenting_;
  const std::function<void(const std::string&)> onFatal_;
  const std::function<void(const std::string&)> log_;
  FramePacer pacer_;
  std::shared_ptr<UnitEncoder> encoder_;
  std::optional<PresentSize> size_;
  PixelBufferRef lastBuffer_;
  std::optional<uint64_t> lastPtsNs_;
  bool begun_ = false;
  bool ended_ = false;
  int consecutiveFailures_ = 0;
};

}  // namespace pontiq::media
