#pragma once
// Data-channel establishment messages: the open request a peer sends on a fresh stream and the
// one-byte acknowledgement that answers it. Bytes come from the remote, so decoding is strict.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace talpontiq::rtc::sctp {

// Payload protocol identifiers of a data channel's SCTP messages.
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// Channel types of an open request.
inline constexpr uint8_t kChannelReliable = 0x00;
inline constexpr uint8_t kChannelReliableUnordered = 0x80;

struct DcepOpen {
  uint8_t channelType = kChannelReliable;
  uint16_t priority = 0;
  uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;

  bool operator==(const DcepOpen&) const = default;
};

struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Labels and protocols longer than this are refused on both paths (the wire allows 65535).
inline constexpr size_t kMaxLabelBytes = 1024;

// None for anything that is not exactly one well-formed message: unknown type, lengths that do
// not add up, trailing bytes, an unknown channel type, or a label or protocol that is too long.
std::optional<DcepMessage> decodeDcep(std::span<const uint8_t> bytes);

std::vector<uint8_t> encodeDcep(const DcepOpen& open);
std::vector<uint8_t> encodeDcep(const DcepAck& ack);

}  // namespace talpontiq::rtc::sctp
