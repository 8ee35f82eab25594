#pragma once
// RTCP: sender and receiver reports, source descriptions, BYE, and the feedback messages this layer
// uses (generic NACK, picture loss indication, full intra request). Compound packets are read whole.

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talpontiq::rtc {

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;  // 24-bit signed on the wire
  uint32_t highestSequence = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delaySinceLastSenderReport = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

// Only CNAME items are kept; others are skipped.
struct SourceDescription {
  struct Chunk {
    uint32_t ssrc = 0;
    std::string cname;
    bool operator==(const Chunk&) const = default;
  };
  std::vector<Chunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<uint32_t> ssrcs;
  bool operator==(const Goodbye&) const = default;
};

struct Nack {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<uint16_t> lost;  // in the order written
  bool operator==(const Nack&) const = default;
};

struct PictureLossIndication {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FullIntraRequest {
  struct Entry {
    uint32_t ssrc = 0;
    uint8_t sequence = 0;
    bool operator==(const Entry&) const = default;
  };
  uint32_t senderSsrc = 0;
  std::vector<Entry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, Nack, PictureLossIndication,
                                FullIntraRequest>;

enum class RtcpError : uint8_t {
  TooShort,
  BadVersion,
  BadLength,
  BadPadding,
  BadCount,
  BadItem,
};
std::string_view describe(RtcpError e);
std::ostream& operator<<(std::ostream& os, RtcpError e);

// Parses a compound packet. A structural fault anywhere refuses the whole packet; packet types
// and feedback formats this layer does not use are skipped.
std::expected<std::vector<RtcpPacket>, RtcpError> parseRtcp(std::span<const uint8_t> bytes);

// Appends one packet in wire form. Report blocks beyond 31 and NACK lists are written as given
// (callers keep report blocks to 31).
void appendRtcp(const RtcpPacket& packet, std::vector<uint8_t>& out);

// Packs lost sequence numbers into NACK (PID, BLP) pairs: each pair covers PID and the 16 after it.
std::vector<std::pair<uint16_t, uint16_t>> packNack(std::span<const uint16_t> lost);

}  // namespace talpontiq::rtc
