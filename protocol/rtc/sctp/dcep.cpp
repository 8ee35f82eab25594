#include "protocol/rtc/sctp/dcep.h"

namespace talpontiq::rtc::sctp {
namespace {

constexpr uint8_t kTypeAck = 0x02;
constexpr uint8_t kTypeOpen = 0x03;
constexpr size_t kOpenHeader = 12;

bool knownChannelType(uint8_t t) {
  switch (t) {
    case 0x00:
    case 0x80:  // reliable
    case 0x01:
    case 0x81:  // partial reliability by retransmissions
    case 0x02:
    case 0x82:  // partial reliability by lifetime
      return true;
    default:
      return false;
  }
}

uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::optional<DcepMessage> decodeDcep(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] == kTypeAck) {
    if (bytes.size() != 1) return std::nullopt;
    return DcepAck{};
  }
  if (bytes[0] != kTypeOpen || bytes.size() < kOpenHeader) return std::nullopt;
  DcepOpen open;
  open.channelType = bytes[1];
  if (!knownChannelType(open.channelType)) return std::nullopt;
  open.priority = be16(bytes, 2);
  open.reliabilityParameter = static_cast<uint32_t>(be16(bytes, 4)) << 16 | be16(bytes, 6);
  const size_t labelLength = be16(bytes, 8);
  const size_t protocolLength = be16(bytes, 10);
  if (labelLength > kMaxLabelBytes || protocolLength > kMaxLabelBytes) return std::nullopt;
  if (bytes.size() != kOpenHeader + labelLength + protocolLength) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(bytes.data()) + kOpenHeader;
  open.label.assign(p, labelLength);
  open.protocol.assign(p + labelLength, protocolLength);
  return open;
}

std::vector<uint8_t> encodeDcep(const DcepOpen& open) {
  std::vector<uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kTypeOpen);
  out.push_back(open.channelType);
  put16(out, open.priority);
  put16(out, static_cast<uint16_t>(open.reliabilityParameter >> 16));
  put16(out, static_cast<uint16_t>(open.reliabilityParameter));
  put16(out, static_cast<uint16_t>(open.label.size()));
  put16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<uint8_t> encodeDcep(const DcepAck&) {
  return {kTypeAck};
}

}  // namespace talpontiq::rtc::sctp
