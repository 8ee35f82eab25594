#include "platform/video/compressed_sample.h"

namespace platform::video {

std::expected<FormatDescription::ParameterSetInfo, Status> FormatDescription::parameterSetInfo() const {
  return ParameterSetInfo{parameterSets_.size(), nalUnitHeaderLength_};
}

std::expected<std::span<const uint8_t>, Status> FormatDescription::parameterSet(size_t index) const {
  if (index >= parameterSets_.size()) return std::unexpected(status::kFormatDescriptionInvalidParameter);
  return std::span<const uint8_t>(parameterSets_[index]);
}

}  // namespace platform::video
