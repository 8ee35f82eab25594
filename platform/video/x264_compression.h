#pragma once
// H.264 compression through libx264. Properties are collected until the session is prepared, then
// become one x264 parameter each on top of the chosen preset; pictures are NV12 as captured, and
// samples come out length-prefixed (4-byte lengths) with SPS and PPS in the format description.
//
// One output thread per session runs the encoder: encodeFrame hands the picture over and returns;
// a picture that finds the thread still busy with the previous one is dropped (its handler gets
// the dropped flag at once), and a keyframe it asked for passes to the next picture encoded.

#include <stdint.h>  // x264.h needs the fixed-width types declared first

#include <x264.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/video/compression_session.h"

namespace platform::video {

class X264CompressionSession;

// An x264 input picture over a '420v' buffer's planes (not copied): of the given type (X264_TYPE_*)
// and x264 timestamp.
x264_picture_t x264Picture(const PixelBuffer& buffer, int type, int64_t pts);

class X264CompressionBackend final : public CompressionBackend {
 public:
  // The defaults are for a shared screen: ultrafast's analysis with what small text needs kept, 4x4
  // intra prediction, and scene-cut detection, whose look at each picture also guides the rate
  // control (fewer bits and less CPU on moving content). x264 takes the intra partitions of I
  // pictures from the preset alone, so this is superfast with sub-pixel search, adaptive
  // quantisation and the deblocking filter turned off: a fifth less CPU than superfast while
  // presenting moving bars, the same SSIM on scrolling text (bench/pontiq-media, screen settings).
  struct Options {
    std::string preset = "superfast";
    // One low-latency stream: two slice threads cost no more CPU than one and halve a picture's
    // time; x264's own choice (a thread per core and more) costs about 40 % more CPU for nothing.
    int threads = 2;
    // x264 options by the names of x264's command line, set on top of the preset and its tuning (a
    // name or value x264 does not take fails the session's preparation).
    std::vector<std::pair<std::string, std::string>> params{{"subme", "0"}, {"aq-mode", "0"}, {"no-deblock", "1"}};
  };
  X264CompressionBackend() : X264CompressionBackend(Options{}) {}
  explicit X264CompressionBackend(Options options) : options_(std::move(options)) {}

  std::expected<std::shared_ptr<CompressionSession>, Status> createSession(int width, int height, Codec codec) override;
  // The most recent session this backend made, while it lives (lets a test read its parameters).
  std::shared_ptr<X264CompressionSession> lastSession() const;

 private:
  Options options_;
  mutable std::mutex mu_;
  std::weak_ptr<X264CompressionSession> last_;
};

class X264CompressionSession final : public CompressionSession {
 public:
  X264CompressionSession(int width, int height, X264CompressionBackend::Options options);
  ~X264CompressionSession() override;

  Status setProperty(Property key, const PropertyValue& value) override;
  Status prepareToEncodeFrames() override;
  Status encodeFrame(std::shared_ptr<const PixelBuffer> buffer, int64_t presentationTimeNs, const FrameOptions& options,
                     OutputHandler handler) override;
  Status completeFrames() override;
  void invalidate() override;

  // The parameters the open encoder runs with; none before prepare or after invalidate.
  std::optional<x264_param_t> encoderParameters() const;

 private:
  struct Worker;
  struct Config {
    std::optional<ProfileLevel> profileLevel;
    bool realTime = false;
    bool allowFrameReordering = true;
    std::optional<double> maxKeyFrameIntervalDuration;
    std::optional<int64_t> maxKeyFrameInterval;
    std::optional<int64_t> expectedFrameRate;
    std::optional<int64_t> averageBitRate;
    std::optional<std::vector<int64_t>> dataRateLimits;
  };
  Status prepareLocked();
  Status buildParameters(x264_param_t& p) const;

  const int width_;
  const int height_;
  const X264CompressionBackend::Options options_;
  mutable std::mutex mu_;
  Config config_;
  bool invalidated_ = false;
  std::shared_ptr<Worker> worker_;
};

}  // namespace platform::video
