#pragma once
// A compressor of pictures: a session made at a size for a codec, configured property by property
// (each answering with a status), prepared, then fed one picture at a time with its own output
// handler. Output arrives asynchronously on a thread of the backend's choosing.
//
// Backends: ScriptedCompressionBackend (tests), X264CompressionBackend (H.264 through libx264).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "platform/video/compressed_sample.h"
#include "platform/video/pixel_buffer.h"

namespace platform::video {

enum class Property : uint8_t {
  kProfileLevel,                 // ProfileLevel
  kRealTime,                     // bool
  kAllowFrameReordering,         // bool
  kMaxKeyFrameIntervalDuration,  // double, seconds
  kMaxKeyFrameInterval,          // integer, frames
  kExpectedFrameRate,            // integer, frames per second
  kAverageBitRate,               // integer, bits per second
  kDataRateLimits,               // integer list: bytes, then the window in seconds
};

enum class ProfileLevel : uint8_t {
  kH264ConstrainedBaselineAutoLevel,
  kH264Baseline_4_0,
};

using PropertyValue = std::variant<bool, int64_t, double, ProfileLevel, std::vector<int64_t>>;

// Info flags handed to an output handler.
namespace info {
inline constexpr uint32_t kAsynchronous = 1u << 0;
inline constexpr uint32_t kFrameDropped = 1u << 1;
}  // namespace info

struct FrameOptions {
  bool forceKeyFrame = false;
};

// status, info flags, the sample (none when dropped or failed).
using OutputHandler = std::function<void(Status, uint32_t, std::shared_ptr<const CompressedSample>)>;

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  virtual Status setProperty(Property key, const PropertyValue& value) = 0;
  // Optional: encoding prepares on first use.
  virtual Status prepareToEncodeFrames() = 0;
  // Accepts the picture (kNoError) or refuses it; the handler runs later, once, for an accepted
  // picture, and may also run before this returns. The buffer is held until it is compressed.
  virtual Status encodeFrame(std::shared_ptr<const PixelBuffer> buffer, int64_t presentationTimeNs,
                             const FrameOptions& options, OutputHandler handler) = 0;
  // Finishes every picture accepted so far; their handlers have run when this returns.
  virtual Status completeFrames() = 0;
  // Ends the session for good; later calls answer kInvalidSession. Pictures still waiting are
  // discarded without output. Harmless when repeated.
  virtual void invalidate() = 0;
};

class CompressionBackend {
 public:
  virtual ~CompressionBackend() = default;
  virtual std::expected<std::shared_ptr<CompressionSession>, Status> createSession(int width, int height,
                                                                                   Codec codec) = 0;
};

}  // namespace platform::video
