#pragma once
// A compressed picture as a compressor hands it over: its data in the length-prefixed form (every
// NAL unit behind its big-endian length), a format description with the parameter sets kept apart,
// and per-sample attachments. Any part can be missing, as the platform allows; readers check.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::video {

using Status = int32_t;

// Status codes of the video layer, with the platform's numbers.
namespace status {
inline constexpr Status kNoError = 0;
inline constexpr Status kPropertyNotSupported = -12900;
inline constexpr Status kPropertyReadOnly = -12901;
inline constexpr Status kParameter = -12902;
inline constexpr Status kInvalidSession = -12903;
inline constexpr Status kAllocationFailed = -12904;
inline constexpr Status kCouldNotFindVideoEncoder = -12908;
inline constexpr Status kVideoEncoderMalfunction = -12912;
inline constexpr Status kFormatDescriptionInvalidParameter = -12710;
}  // namespace status

enum class Codec : uint32_t {
  kH264 = 0x61766331,  // 'avc1'
};

class FormatDescription {
 public:
  FormatDescription(Codec codec, int width, int height, int nalUnitHeaderLength,
                    std::vector<std::vector<uint8_t>> parameterSets)
      : codec_(codec),
        width_(width),
        height_(height),
        nalUnitHeaderLength_(nalUnitHeaderLength),
        parameterSets_(std::move(parameterSets)) {}

  Codec codec() const { return codec_; }
  int width() const { return width_; }
  int height() const { return height_; }

  struct ParameterSetInfo {
    size_t count = 0;
    int nalUnitHeaderLength = 4;  // the length size of every NAL unit in the samples
  };
  // The codec's parameter sets (SPS then PPS for H.264) and the NAL length size; an index past the
  // last parameter set answers kFormatDescriptionInvalidParameter.
  std::expected<ParameterSetInfo, Status> parameterSetInfo() const;
  std::expected<std::span<const uint8_t>, Status> parameterSet(size_t index) const;

 private:
  Codec codec_;
  int width_;
  int height_;
  int nalUnitHeaderLength_;
  std::vector<std::vector<uint8_t>> parameterSets_;
};

// One dictionary of sample attachments; a key that is absent is none.
struct SampleAttachments {
  std::optional<bool> notSync;  // the sample is not a sync sample (not an IDR picture)
};

struct CompressedSample {
  std::optional<std::vector<uint8_t>> data;
  std::shared_ptr<const FormatDescription> formatDescription;
  // None when the sample has no attachments array at all.
  std::optional<std::vector<SampleAttachments>> attachments;
  int64_t presentationTimeNs = 0;
};

}  // namespace platform::video
