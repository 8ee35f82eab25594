#pragma once
// H.264 over RTP in packetization mode 1: an Annex B access unit becomes single-NAL, STAP-A and
// FU-A payloads no larger than a given size; the payloads of one frame become an access unit again.

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

namespace talpontiq::rtc {

// The NAL units of an Annex B access unit, without start codes or trailing zero bytes. Empty units
// and units with the forbidden bit set are left out.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> accessUnit);

// Payloads for one access unit, each at most `maxPayload` bytes, each preceded by `headroom`
// unset bytes that the caller fills with its RTP header. NAL units of types 0 and 24..31 cannot
// travel in this packetization and are left out. Empty when the unit holds no other NAL unit.
// `maxPayload` must be at least 3.
std::vector<std::vector<uint8_t>> packetizeH264(std::span<const uint8_t> accessUnit, size_t maxPayload,
                                                size_t headroom = 0);

enum class H264Error : uint8_t {
  EmptyPayload,
  UnsupportedPacketType,
  TruncatedAggregate,
  FragmentWithoutStart,
  FragmentNotEnded,
  FragmentMismatch,
  FrameTooLarge,
  EmptyFrame,
};
std::string_view describe(H264Error e);
std::ostream& operator<<(std::ostream& os, H264Error e);

struct H264Frame {
  std::vector<uint8_t> accessUnit;  // every NAL unit behind a four-byte start code
  bool keyframe = false;            // holds an IDR slice
};

// Rebuilds one access unit from the payloads of one frame, in sequence order.
std::expected<H264Frame, H264Error> depacketizeH264(std::span<const std::span<const uint8_t>> payloads,
                                                    size_t maxFrameBytes);

// Whether a payload can begin an access unit: its first NAL unit is one that precedes the slices
// (delimiter, parameter sets, SEI) or a slice whose first macroblock is 0.
bool h264StartsFrame(std::span<const uint8_t> payload);

}  // namespace talpontiq::rtc
