#pragma once
// RTP packets: parsing of received packets and writing of our own, and telling RTP from RTCP on a
// port that carries both (rtcp-mux).

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

namespace talpontiq::rtc {

inline constexpr size_t kRtpHeaderSize = 12;

struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// A parsed packet; `payload` views the caller's bytes (padding, CSRCs and extension removed).
struct RtpPacketView {
  RtpHeader header;
  uint8_t csrcCount = 0;
  std::span<const uint8_t> payload;
};

enum class RtpError : uint8_t {
  TooShort,
  BadVersion,
  TruncatedCsrc,
  TruncatedExtension,
  BadPadding,
};
std::string_view describe(RtpError e);
std::ostream& operator<<(std::ostream& os, RtpError e);

std::expected<RtpPacketView, RtpError> parseRtp(std::span<const uint8_t> bytes);

// Writes the 12-byte fixed header (no CSRC, no extension) at `out`, which must hold 12 bytes.
void writeRtpHeader(const RtpHeader& h, uint8_t* out);

// A whole packet: header then payload.
std::vector<uint8_t> buildRtp(const RtpHeader& h, std::span<const uint8_t> payload);

// With rtcp-mux, RTCP packet types 192..223 occupy the byte where RTP keeps marker and payload type.
bool isRtcp(std::span<const uint8_t> bytes);

// Extends 16-bit sequence numbers to 64 bits, taking each one as the nearest to the highest seen.
class SequenceUnwrapper {
 public:
  uint64_t unwrap(uint16_t seq);
  bool started() const { return started_; }
  uint64_t highest() const { return highest_; }

 private:
  bool started_ = false;
  uint64_t highest_ = 0;
};

}  // namespace talpontiq::rtc
