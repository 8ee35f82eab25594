#pragma once
// A scripted compressor for tests: properties are accepted or refused as the script says, accepted
// pictures wait until the test emits their output (a sample, a status, a drop), and every call is
// recorded. Emitting after the session was invalidated models output the platform delivers late.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/video/compression_session.h"

namespace platform::video {

class ScriptedCompressionSession final : public CompressionSession {
 public:
  struct Picture {
    std::shared_ptr<const PixelBuffer> buffer;
    int64_t presentationTimeNs = 0;
    FrameOptions options;
    OutputHandler handler;
  };

  ScriptedCompressionSession(int width, int height, Codec codec) : width_(width), height_(height), codec_(codec) {}

  // Script: the status each property set answers (accept all when unset), prepare and encode.
  std::function<Status(Property, const PropertyValue&)> propertyStatus;
  Status prepareStatus = status::kNoError;
  Status encodeStatus = status::kNoError;

  Status setProperty(Property key, const PropertyValue& value) override;
  Status prepareToEncodeFrames() override;
  Status encodeFrame(std::shared_ptr<const PixelBuffer> buffer, int64_t presentationTimeNs, const FrameOptions& options,
                     OutputHandler handler) override;
  Status completeFrames() override;
  void invalidate() override;

  // Runs the handler of the oldest waiting picture; false when none waits.
  bool emit(Status status, uint32_t infoFlags, std::shared_ptr<const CompressedSample> sample);
  // Emits a well-formed sample for the oldest waiting picture: a keyframe when it was forced.
  bool emitSample();

  int width() const { return width_; }
  int height() const { return height_; }
  Codec codec() const { return codec_; }
  // Every property set, in order, with the status it got.
  std::vector<std::tuple<Property, PropertyValue, Status>> propertyCalls() const;
  std::deque<Picture> waiting() const;
  size_t encodeCalls() const;
  int prepareCalls() const;
  int completeCalls() const;
  bool invalidated() const;

 private:
  const int width_;
  const int height_;
  const Codec codec_;
  mutable std::mutex mu_;
  std::vector<std::tuple<Property, PropertyValue, Status>> propertyCalls_;
  std::deque<Picture> waiting_;
  size_t encodeCalls_ = 0;
  int prepareCalls_ = 0;
  int completeCalls_ = 0;
  bool invalidated_ = false;
};

class ScriptedCompressionBackend final : public CompressionBackend {
 public:
  // Script for the next sessions.
  Status createStatus = status::kNoError;
  std::function<Status(Property, const PropertyValue&)> propertyStatus;
  Status prepareStatus = status::kNoError;
  Status encodeStatus = status::kNoError;

  std::expected<std::shared_ptr<CompressionSession>, Status> createSession(int width, int height, Codec codec) override;
  // Every session made, oldest first.
  std::vector<std::shared_ptr<ScriptedCompressionSession>> sessions() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedCompressionSession>> sessions_;
};

// An H.264 sample in the length-prefixed form with 4-byte lengths: the given NAL units, a format
// description holding a small SPS and PPS, and an attachments dictionary whose not-sync flag is
// the opposite of keyframe.
std::shared_ptr<CompressedSample> scriptedH264Sample(const std::vector<std::vector<uint8_t>>& nalUnits, bool keyframe,
                                                     int64_t presentationTimeNs, int width = 16, int height = 16);

}  // namespace platform::video
