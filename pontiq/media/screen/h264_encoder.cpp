#include "pontiq/media/screen/h264_encoder.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace pontiq::media {

namespace video = platform::video;

namespace {

[[noreturn]] void programmingError(const char* what) {
  std::fprintf(stderr, "H264Encoder: %s\n", what);
  std::abort();
}

}  // namespace

std::string EncoderError::description() const {
  switch (kind_) {
    case Kind::vt:
      return fmt::format("{} failed: {}", what_, status_);
    case Kind::invalidated:
      return "encoder invalidated";
  }
  return {};
}

std::expected<std::shared_ptr<H264Encoder>, EncoderError> H264Encoder::make(video::CompressionBackend& backend,
                                                                            Settings settings, UnitHandler onUnit,
                                                                            DropHandler onDrop) {
  auto outputs = std::make_shared<Outputs>(Outputs{std::move(onUnit), std::move(onDrop)});
  std::shared_ptr<H264Encoder> encoder(new H264Encoder(std::move(settings), std::move(outputs)));
  auto session = backend.createSession(encoder->settings_.width, encoder->settings_.height, video::Codec::kH264);
  if (!session) return std::unexpected(EncoderError::vt("VTCompressionSessionCreate", session.error()));
  if (!*session) return std::unexpected(EncoderError::vt("VTCompressionSessionCreate", video::status::kNoError));
  encoder->session_ = std::move(*session);
  if (auto error = encoder->configure()) {
    // A half-made session is ended here; nothing is left behind.
    encoder->session_->invalidate();
    encoder->session_.reset();
    return std::unexpected(std::move(*error));
  }
  return encoder;
}

std::optional<EncoderError> H264Encoder::configure() {
  video::CompressionSession& s = *session_;
  using video::Property;
  video::Status status = s.setProperty(Property::kProfileLevel, video::ProfileLevel::kH264ConstrainedBaselineAutoLevel);
  if (status == video::status::kNoError) {
    profile_ = "constrained-baseline-auto";
  } else {
    status = s.setProperty(Property::kProfileLevel, video::ProfileLevel::kH264Baseline_4_0);
    if (status != video::status::kNoError) return EncoderError::vt("set profile", status);
    profile_ = "baseline-4.0";
  }

  const double interval = static_cast<double>(settings_.fps) * settings_.maxKeyframeIntervalSeconds;
  if (!std::isfinite(interval) || interval < static_cast<double>(std::numeric_limits<int64_t>::min()) ||
      interval >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    programmingError("keyframe interval out of range");
  }
  struct Step {
    Property key;
    video::PropertyValue value;
    const char* name;
  };
  const Step steps[] = {
      {Property::kRealTime, true, "real-time"},
      {Property::kAllowFrameReordering, false, "no-reordering"},
      {Property::kMaxKeyFrameIntervalDuration, settings_.maxKeyframeIntervalSeconds, "keyframe-duration"},
      {Property::kMaxKeyFrameInterval, static_cast<int64_t>(std::trunc(interval)), "keyframe-interval"},
      {Property::kExpectedFrameRate, int64_t{settings_.fps}, "frame-rate"},
      {Property::kAverageBitRate, int64_t{settings_.averageBitRate}, "bit-rate"},
      {Property::kDataRateLimits, std::vector<int64_t>{settings_.peakBitRate / 8, 1}, "data-rate-limit"},
  };
  for (const auto& step : steps) {
    status = s.setProperty(step.key, step.value);
    if (status != video::status::kNoError) return EncoderError::vt(fmt::format("set {}", step.name), status);
  }
  status = s.prepareToEncodeFrames();
  if (status != video::status::kNoError) return EncoderError::vt("VTCompressionSessionPrepareToEncodeFrames", status);
  return std::nullopt;
}

H264Encoder::~H264Encoder() {
  invalidate();
}

std::expected<void, EncoderError> H264Encoder::encode(std::shared_ptr<const video::PixelBuffer> buffer, uint64_t ptsNs,
                                                      bool forceKeyframe) {
  std::shared_ptr<video::CompressionSession> session;
  {
    std::lock_guard lock(lock_);
    session = session_;
  }
  if (!session) return std::unexpected(EncoderError::invalidated());
  if (ptsNs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) programmingError("presentation time");
  std::weak_ptr<Outputs> outputs = outputs_;
  video::Status status = session->encodeFrame(
      std::move(buffer), static_cast<int64_t>(ptsNs), video::FrameOptions{forceKeyframe},
      [outputs, ptsNs](video::Status st, uint32_t flags, std::shared_ptr<const video::CompressedSample> sample) {
        output(outputs, ptsNs, st, flags, sample);
      });
  if (status != video::status::kNoError)
    return std::unexpected(EncoderError::vt("VTCompressionSessionEncodeFrame", status));
  return {};
}

void H264Encoder::output(const std::weak_ptr<Outputs>& weak, uint64_t ptsNs, video::Status status, uint32_t infoFlags,
                         const std::shared_ptr<const video::CompressedSample>& sample) {
  auto outputs = weak.lock();
  if (!outputs) return;
  const bool dropped = (infoFlags & video::info::kFrameDropped) != 0;
  if (status != video::status::kNoError || dropped || !sample) {
    outputs->onDrop(dropped ? std::string("encoder-dropped") : fmt::format("encoder-status-{}", status));
    return;
  }
  auto unit = annexBUnit(*sample, ptsNs);
  if (!unit) {
    outputs->onDrop("malformed-sample");
    return;
  }
  outputs->onUnit(std::move(*unit));
}

void H264Encoder::flush() {
  std::shared_ptr<video::CompressionSession> session;
  {
    std::lock_guard lock(lock_);
    session = session_;
  }
  if (session) session->completeFrames();
}

void H264Encoder::invalidate() {
  std::shared_ptr<video::CompressionSession> session;
  {
    std::lock_guard lock(lock_);
    session = std::move(session_);
    session_.reset();
  }
  if (session) session->invalidate();
}

bool H264Encoder::isKeyframe(const video::CompressedSample& sample) {
  if (!sample.attachments || sample.attachments->empty()) return true;
  const auto& notSync = sample.attachments->front().notSync;
  return !notSync || !*notSync;
}

std::optional<EncodedUnit> H264Encoder::annexBUnit(const video::CompressedSample& sample, uint64_t ptsNs) {
  if (!sample.data || !sample.formatDescription) return std::nullopt;
  const bool keyframe = isKeyframe(sample);
  const std::vector<uint8_t>& data = *sample.data;
  if (data.empty()) return std::nullopt;
  auto info = sample.formatDescription->parameterSetInfo();
  if (!info) return std::nullopt;
  std::vector<std::span<const uint8_t>> parameterSets;
  if (keyframe) {
    parameterSets.reserve(info->count);
    for (size_t i = 0; i < info->count; ++i) {
      auto ps = sample.formatDescription->parameterSet(i);
      if (!ps || ps->empty()) return std::nullopt;
      parameterSets.push_back(*ps);
    }
  }
  auto annexB = AnnexB::fromAVCC(data, info->nalUnitHeaderLength, parameterSets);
  if (!annexB) return std::nullopt;
  return EncodedUnit{std::move(*annexB), keyframe, ptsNs};
}

}  // namespace pontiq::media
