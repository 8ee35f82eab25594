#include "protocol/rtc/media/rtcp_packet.h"

#include "protocol/rtc/media/bytes.h"

namespace talpontiq::rtc {

using detail::get16;
using detail::get24;
using detail::get32;
using detail::get64;
using detail::put16;
using detail::put24;
using detail::put32;
using detail::put64;
using detail::put8;

namespace {

constexpr uint8_t kSr = 200;
constexpr uint8_t kRr = 201;
constexpr uint8_t kSdes = 202;
constexpr uint8_t kBye = 203;
constexpr uint8_t kRtpfb = 205;
constexpr uint8_t kPsfb = 206;
constexpr size_t kBlockSize = 24;

ReportBlock readBlock(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = get32(p);
  b.fractionLost = p[4];
  uint32_t lost = get24(p + 5);
  if (lost & 0x800000) lost |= 0xff000000;  // sign-extend the 24-bit count
  b.cumulativeLost = static_cast<int32_t>(lost);
  b.highestSequence = get32(p + 8);
  b.jitter = get32(p + 12);
  b.lastSenderReport = get32(p + 16);
  b.delaySinceLastSenderReport = get32(p + 20);
  return b;
}

void writeBlock(const ReportBlock& b, std::vector<uint8_t>& out) {
  put32(out, b.ssrc);
  put8(out, b.fractionLost);
  put24(out, static_cast<uint32_t>(b.cumulativeLost) & 0xffffff);
  put32(out, b.highestSequence);
  put32(out, b.jitter);
  put32(out, b.lastSenderReport);
  put32(out, b.delaySinceLastSenderReport);
}

std::expected<std::vector<ReportBlock>, RtcpError> readBlocks(std::span<const uint8_t> body, size_t count) {
  if (body.size() < count * kBlockSize) return std::unexpected(RtcpError::BadCount);
  std::vector<ReportBlock> blocks;
  blocks.reserve(count);
  for (size_t i = 0; i < count; ++i) blocks.push_back(readBlock(body.data() + i * kBlockSize));
  return blocks;
}

std::expected<SourceDescription, RtcpError> readSdes(std::span<const uint8_t> body, size_t count) {
  SourceDescription sd;
  size_t at = 0;
  for (size_t c = 0; c < count; ++c) {
    if (at + 4 > body.size()) return std::unexpected(RtcpError::BadCount);
    SourceDescription::Chunk chunk;
    chunk.ssrc = get32(&body[at]);
    at += 4;
    for (;;) {
      if (at >= body.size()) return std::unexpected(RtcpError::BadItem);
      const uint8_t type = body[at];
      if (type == 0) {
        // The item list ends with a zero byte, then padding to the next 32-bit boundary.
        at = (at + 4) & ~size_t{3};
        break;
      }
      if (at + 2 > body.size()) return std::unexpected(RtcpError::BadItem);
      const size_t len = body[at + 1];
      if (at + 2 + len > body.size()) return std::unexpected(RtcpError::BadItem);
      if (type == 1) chunk.cname.assign(reinterpret_cast<const char*>(&body[at + 2]), len);
      at += 2 + len;
    }
    if (at > body.size()) return std::unexpected(RtcpError::BadItem);
    sd.chunks.push_back(std::move(chunk));
  }
  return sd;
}

void header(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
  put8(out, static_cast<uint8_t>(0x80 | (count & 0x1f)));
  put8(out, type);
  put16(out, 0);  // length, fixed up when the packet is complete
}

void finish(std::vector<uint8_t>& out, size_t start) {
  while ((out.size() - start) % 4 != 0) out.push_back(0);
  detail::set16(&out[start + 2], static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

}  // namespace

std::string_view describe(RtcpError e) {
  switch (e) {
    case RtcpError::TooShort:
      return "rtcp packet is shorter than its header";
    case RtcpError::BadVersion:
      return "rtcp version is not 2";
    case RtcpError::BadLength:
      return "rtcp length runs past the datagram";
    case RtcpError::BadPadding:
      return "rtcp padding is invalid";
    case RtcpError::BadCount:
      return "rtcp count does not fit the packet";
    case RtcpError::BadItem:
      return "rtcp source description item is malformed";
  }
  return "unknown rtcp error";
}

std::ostream& operator<<(std::ostream& os, RtcpError e) {
  return os << describe(e);
}

std::expected<std::vector<RtcpPacket>, RtcpError> parseRtcp(std::span<const uint8_t> bytes) {
  std::vector<RtcpPacket> packets;
  if (bytes.size() < 4) return std::unexpected(RtcpError::TooShort);
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return std::unexpected(RtcpError::TooShort);
    const uint8_t* p = &bytes[at];
    if ((p[0] >> 6) != 2) return std::unexpected(RtcpError::BadVersion);
    const bool padding = (p[0] & 0x20) != 0;
    const uint8_t count = p[0] & 0x1f;
    const uint8_t type = p[1];
    const size_t len = (static_cast<size_t>(get16(p + 2)) + 1) * 4;
    if (len > bytes.size() - at) return std::unexpected(RtcpError::BadLength);
    size_t bodyLen = len - 4;
    if (padding) {
      // Only the last packet of a compound may be padded.
      if (at + len != bytes.size()) return std::unexpected(RtcpError::BadPadding);
      const uint8_t pad = p[len - 1];
      if (pad == 0 || pad > bodyLen) return std::unexpected(RtcpError::BadPadding);
      bodyLen -= pad;
    }
    const std::span<const uint8_t> body(p + 4, bodyLen);
    at += len;
    switch (type) {
      case kSr: {
        if (body.size() < 24) return std::unexpected(RtcpError::BadCount);
        SenderReport sr;
        sr.ssrc = get32(&body[0]);
        sr.ntpTime = get64(&body[4]);
        sr.rtpTimestamp = get32(&body[12]);
        sr.packetCount = get32(&body[16]);
        sr.octetCount = get32(&body[20]);
        auto blocks = readBlocks(body.subspan(24), count);
        if (!blocks) return std::unexpected(blocks.error());
        sr.reports = std::move(*blocks);
        packets.emplace_back(std::move(sr));
        break;
      }
      case kRr: {
        if (body.size() < 4) return std::unexpected(RtcpError::BadCount);
        ReceiverReport rr;
        rr.ssrc = get32(&body[0]);
        auto blocks = readBlocks(body.subspan(4), count);
        if (!blocks) return std::unexpected(blocks.error());
        rr.reports = std::move(*blocks);
        packets.emplace_back(std::move(rr));
        break;
      }
      case kSdes: {
        auto sd = readSdes(body, count);
        if (!sd) return std::unexpected(sd.error());
        packets.emplace_back(std::move(*sd));
        break;
      }
      case kBye: {
        if (body.size() < 4u * count) return std::unexpected(RtcpError::BadCount);
        Goodbye bye;
        for (size_t i = 0; i < count; ++i) bye.ssrcs.push_back(get32(&body[4 * i]));
        packets.emplace_back(std::move(bye));
        break;
      }
      case kRtpfb:
      case kPsfb: {
        if (body.size() < 8) return std::unexpected(RtcpError::BadCount);
        const uint32_t sender = get32(&body[0]);
        const uint32_t media = get32(&body[4]);
        const auto fci = body.subspan(8);
        if (type == kRtpfb && count == 1) {
          if (fci.size() % 4 != 0) return std::unexpected(RtcpError::BadCount);
          Nack nack{sender, media, {}};
          for (size_t i = 0; i < fci.size(); i += 4) {
            const uint16_t pid = get16(&fci[i]);
            const uint16_t blp = get16(&fci[i + 2]);
            nack.lost.push_back(pid);
            for (int bit = 0; bit < 16; ++bit) {
              if (blp & (1u << bit)) nack.lost.push_back(static_cast<uint16_t>(pid + bit + 1));
            }
          }
          packets.emplace_back(std::move(nack));
        } else if (type == kPsfb && count == 1) {
          packets.emplace_back(PictureLossIndication{sender, media});
        } else if (type == kPsfb && count == 4) {
          if (fci.size() % 8 != 0) return std::unexpected(RtcpError::BadCount);
          FullIntraRequest fir{sender, {}};
          for (size_t i = 0; i < fci.size(); i += 8) fir.entries.push_back({get32(&fci[i]), fci[i + 4]});
          packets.emplace_back(std::move(fir));
        }
        break;
      }
      default:
        break;
    }
  }
  return packets;
}

std::vector<std::pair<uint16_t, uint16_t>> packNack(std::span<const uint16_t> lost) {
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  for (const uint16_t seq : lost) {
    if (!pairs.empty()) {
      const uint16_t d = static_cast<uint16_t>(seq - pairs.back().first);
      if (d >= 1 && d <= 16) {
        pairs.back().second = static_cast<uint16_t>(pairs.back().second | (1u << (d - 1)));
        continue;
      }
    }
    pairs.emplace_back(seq, 0);
  }
  return pairs;
}

void appendRtcp(const RtcpPacket& packet, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          header(out, static_cast<uint8_t>(p.reports.size()), kSr);
          put32(out, p.ssrc);
          put64(out, p.ntpTime);
          put32(out, p.rtpTimestamp);
          put32(out, p.packetCount);
          put32(out, p.octetCount);
          for (const auto& b : p.reports) writeBlock(b, out);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          header(out, static_cast<uint8_t>(p.reports.size()), kRr);
          put32(out, p.ssrc);
          for (const auto& b : p.reports) writeBlock(b, out);
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          header(out, static_cast<uint8_t>(p.chunks.size()), kSdes);
          for (const auto& c : p.chunks) {
            put32(out, c.ssrc);
            const size_t len = std::min<size_t>(c.cname.size(), 255);
            put8(out, 1);
            put8(out, static_cast<uint8_t>(len));
            out.insert(out.end(), c.cname.begin(), c.cname.begin() + static_cast<std::ptrdiff_t>(len));
            // End of items: at least one zero byte, up to the next 32-bit boundary.
            do out.push_back(0);
            while ((out.size() - start) % 4 != 0);
          }
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          header(out, static_cast<uint8_t>(p.ssrcs.size()), kBye);
          for (const uint32_t s : p.ssrcs) put32(out, s);
        } else if constexpr (std::is_same_v<T, Nack>) {
          header(out, 1, kRtpfb);
          put32(out, p.senderSsrc);
          put32(out, p.mediaSsrc);
          for (const auto& [pid, blp] : packNack(p.lost)) {
            put16(out, pid);
            put16(out, blp);
          }
        } else if constexpr (std::is_same_v<T, PictureLossIndication>) {
          header(out, 1, kPsfb);
          put32(out, p.senderSsrc);
          put32(out, p.mediaSsrc);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          header(out, 4, kPsfb);
          put32(out, p.senderSsrc);
          put32(out, 0);  // media source: unused for FIR
          for (const auto& e : p.entries) {
            put32(out, e.ssrc);
            put8(out, e.sequence);
            put24(out, 0);
          }
        }
      },
      packet);
  finish(out, start);
}

}  // namespace talpontiq::rtc
