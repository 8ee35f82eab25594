#include "protocol/rtc/media/rtp_packet.h"

#include "protocol/rtc/media/bytes.h"

namespace talpontiq::rtc {

using detail::get16;
using detail::get32;

std::string_view describe(RtpError e) {
  switch (e) {
    case RtpError::TooShort:
      return "rtp packet is shorter than its header";
    case RtpError::BadVersion:
      return "rtp version is not 2";
    case RtpError::TruncatedCsrc:
      return "rtp packet ends inside its csrc list";
    case RtpError::TruncatedExtension:
      return "rtp packet ends inside its header extension";
    case RtpError::BadPadding:
      return "rtp padding is longer than the payload";
  }
  return "unknown rtp error";
}

std::ostream& operator<<(std::ostream& os, RtpError e) {
  return os << describe(e);
}

std::expected<RtpPacketView, RtpError> parseRtp(std::span<const uint8_t> b) {
  if (b.size() < kRtpHeaderSize) return std::unexpected(RtpError::TooShort);
  if ((b[0] >> 6) != 2) return std::unexpected(RtpError::BadVersion);
  const bool padding = (b[0] & 0x20) != 0;
  const bool extension = (b[0] & 0x10) != 0;
  const uint8_t cc = b[0] & 0x0f;
  RtpPacketView v;
  v.header.marker = (b[1] & 0x80) != 0;
  v.header.payloadType = b[1] & 0x7f;
  v.header.sequence = get16(&b[2]);
  v.header.timestamp = get32(&b[4]);
  v.header.ssrc = get32(&b[8]);
  v.csrcCount = cc;
  size_t offset = kRtpHeaderSize + 4u * cc;
  if (offset > b.size()) return std::unexpected(RtpError::TruncatedCsrc);
  if (extension) {
    if (offset + 4 > b.size()) return std::unexpected(RtpError::TruncatedExtension);
    const size_t words = get16(&b[offset + 2]);
    offset += 4 + 4 * words;
    if (offset > b.size()) return std::unexpected(RtpError::TruncatedExtension);
  }
  size_t end = b.size();
  if (padding) {
    const uint8_t pad = b[b.size() - 1];
    if (pad == 0 || pad > end - offset) return std::unexpected(RtpError::BadPadding);
    end -= pad;
  }
  v.payload = b.subspan(offset, end - offset);
  return v;
}

void writeRtpHeader(const RtpHeader& h, uint8_t* out) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7f));
  detail::set16(out + 2, h.sequence);
  detail::set32(out + 4, h.timestamp);
  detail::set32(out + 8, h.ssrc);
}

std::vector<uint8_t> buildRtp(const RtpHeader& h, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kRtpHeaderSize + payload.size());
  detail::put8(out, 0x80);
  detail::put8(out, static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7f)));
  detail::put16(out, h.sequence);
  detail::put32(out, h.timestamp);
  detail::put32(out, h.ssrc);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool isRtcp(std::span<const uint8_t> b) {
  return b.size() >= 2 && (b[0] >> 6) == 2 && b[1] >= 192 && b[1] <= 223;
}

uint64_t SequenceUnwrapper::unwrap(uint16_t seq) {
  if (!started_) {
    started_ = true;
    // Start well above zero so that packets from before the first one still extend below it.
    highest_ = (uint64_t{1} << 32) + seq;
    return highest_;
  }
  const uint16_t last = static_cast<uint16_t>(highest_);
  const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(seq - last));
  const uint64_t ext = highest_ + static_cast<uint64_t>(static_cast<int64_t>(delta));
  if (ext > highest_) highest_ = ext;
  return ext;
}

}  // namespace talpontiq::rtc
