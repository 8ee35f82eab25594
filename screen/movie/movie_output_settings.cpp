#include "screen/movie/movie_output_settings.h"

#include <algorithm>
#include <cmath>

namespace tal::screen {

namespace {
int64_t encodedFps(const VideoEncoding& e) {
  return std::max<int64_t>(1, e.fps);
}
}  // namespace

int64_t maxKeyFrameInterval(const VideoEncoding& e) {
  const double frames = static_cast<double>(encodedFps(e)) * e.keyframeIntervalSeconds;
  if (!std::isfinite(frames) || frames < 1.0) return 1;
  // A product beyond any sensible interval stays within what the encoder can hold.
  return std::max<int64_t>(1, std::llround(std::min(frames, 1.0e9)));
}

platform::media::HevcVideoSettings outputSettings(const VideoEncoding& e, PixelSize size) {
  platform::media::HevcVideoSettings s;
  s.width = static_cast<int>(std::clamp<int64_t>(size.width, -1, INT32_MAX));
  s.height = static_cast<int>(std::clamp<int64_t>(size.height, -1, INT32_MAX));
  s.color = platform::media::ColorProperties::kITU_R_709_2;
  s.profile =
      tenBit(e.pixelFormat) ? platform::media::HevcProfile::kMain10AutoLevel : platform::media::HevcProfile::kMainAutoLevel;
  s.quality = e.quality;
  s.expectedSourceFrameRate = encodedFps(e);
  s.maxKeyFrameInterval = maxKeyFrameInterval(e);
  s.maxKeyFrameIntervalDuration = e.keyframeIntervalSeconds;
  s.allowFrameReordering = false;
  return s;
}

std::string MovieWriterError::description() const {
  switch (kind) {
    case Kind::settingsRejected:
      return "AVAssetWriter rejected HEVC output settings for " + text;
    case Kind::startFailed:
      return "AVAssetWriter.startWriting failed: " + text;
    case Kind::cannotAddInput:
      return "AVAssetWriter cannot add the video input";
    case Kind::writerError:
      return text;
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const MovieWriterError& e) {
  return os << e.description();
}

}  // namespace tal::screen
