#include "protocol/rtc/media/h264_rtp.h"

#include <algorithm>

#include "protocol/rtc/media/bytes.h"

namespace talpontiq::rtc {

namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kIdr = 5;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Position of the next 00 00 01 at or after `from`, or size when there is none.
size_t findStartCode(std::span<const uint8_t> b, size_t from) {
  for (size_t i = from; i + 3 <= b.size(); ++i) {
    if (b[i + 2] > 1) {
      i += 2;  // none of the three positions ending here can start 00 00 01
      continue;
    }
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
  }
  return b.size();
}

// Whether a NAL unit with this header byte and following byte can open an access unit.
bool nalStartsFrame(uint8_t type, int nextByte) {
  switch (type) {
    case 6:
    case 7:
    case 8:
    case 9:
    case 13:
    case 14:
    case 15:
      return true;
    case 1:
    case 5:
      // first_mb_in_slice is the slice header's first ue(v); the value 0 is the single bit 1.
      return nextByte >= 0 && (nextByte & 0x80) != 0;
    default:
      return false;
  }
}

// Types 0 and 24..31 are unspecified in H.264 and taken by RTP's own packet types, so they cannot
// travel as NAL units in this packetization.
bool carriable(uint8_t headerByte) {
  const uint8_t type = headerByte & 0x1f;
  return type >= 1 && type <= 23;
}

}  // namespace

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> au) {
  std::vector<std::span<const uint8_t>> nals;
  size_t sc = findStartCode(au, 0);
  while (sc < au.size()) {
    const size_t begin = sc + 3;
    const size_t next = findStartCode(au, begin);
    size_t end = next;
    while (end > begin && au[end - 1] == 0) --end;
    if (end > begin && (au[begin] & 0x80) == 0) nals.push_back(au.subspan(begin, end - begin));
    sc = next;
  }
  return nals;
}

std::vector<std::vector<uint8_t>> packetizeH264(std::span<const uint8_t> au, size_t maxPayload, size_t headroom) {
  std::vector<std::vector<uint8_t>> out;
  auto nals = splitAnnexB(au);
  std::erase_if(nals, [](std::span<const uint8_t> n) { return !carriable(n[0]); });
  size_t i = 0;
  while (i < nals.size()) {
    const auto nal = nals[i];
    if (nal.size() <= maxPayload) {
      // Aggregate as many following small units as fit into one STAP-A.
      size_t size = 1 + 2 + nal.size();
      size_t j = i + 1;
      while (j < nals.size() && nal.size() <= 0xffff && nals[j].size() <= 0xffff &&
             size + 2 + nals[j].size() <= maxPayload) {
        size += 2 + nals[j].size();
        ++j;
      }
      std::vector<uint8_t> p(headroom);
      if (j - i >= 2) {
        uint8_t nri = 0;
        uint8_t f = 0;
        for (size_t k = i; k < j; ++k) {
          nri = std::max<uint8_t>(nri, nals[k][0] & 0x60);
          f |= nals[k][0] & 0x80;
        }
        p.reserve(headroom + size);
        p.push_back(static_cast<uint8_t>(f | nri | kStapA));
        for (size_t k = i; k < j; ++k) {
          detail::put16(p, static_cast<uint16_t>(nals[k].size()));
          p.insert(p.end(), nals[k].begin(), nals[k].end());
        }
        i = j;
      } else {
        p.insert(p.end(), nal.begin(), nal.end());
        ++i;
      }
      out.push_back(std::move(p));
      continue;
    }
    // FU-A: the NAL header travels in the FU indicator and header; fragments are made even in size.
    const size_t body = nal.size() - 1;
    const size_t room = maxPayload - 2;
    const size_t count = (body + room - 1) / room;
    const size_t base = body / count;
    size_t extra = body % count;
    size_t at = 1;
    for (size_t k = 0; k < count; ++k) {
      const size_t len = base + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
      std::vector<uint8_t> p(headroom);
      p.reserve(headroom + 2 + len);
      p.push_back(static_cast<uint8_t>((nal[0] & 0xe0) | kFuA));
      uint8_t fu = nal[0] & 0x1f;
      if (k == 0) fu |= 0x80;
      if (k + 1 == count) fu |= 0x40;
      p.push_back(fu);
      p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
               nal.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      out.push_back(std::move(p));
    }
    ++i;
  }
  return out;
}

std::string_view describe(H264Error e) {
  switch (e) {
    case H264Error::EmptyPayload:
      return "h264 payload is empty";
    case H264Error::UnsupportedPacketType:
      return "h264 packet type is not allowed in packetization mode 1";
    case H264Error::TruncatedAggregate:
      return "h264 aggregation packet is truncated";
    case H264Error::FragmentWithoutStart:
      return "h264 fragment arrived without its start";
    case H264Error::FragmentNotEnded:
      return "h264 fragmented unit did not end";
    case H264Error::FragmentMismatch:
      return "h264 fragments disagree on their unit";
    case H264Error::FrameTooLarge:
      return "h264 frame is too large";
    case H264Error::EmptyFrame:
      return "h264 frame holds no nal unit";
  }
  return "unknown h264 error";
}

std::ostream& operator<<(std::ostream& os, H264Error e) {
  return os << describe(e);
}

std::expected<H264Frame, H264Error> depacketizeH264(std::span<const std::span<const uint8_t>> payloads,
                                                    size_t maxFrameBytes) {
  H264Frame frame;
  auto& au = frame.accessUnit;
  // Fragments and single units grow by at most their start codes; only aggregates grow more.
  size_t expected = 0;
  for (const auto& p : payloads) expected += p.size() + 4;
  au.reserve(std::min(expected, maxFrameBytes));
  bool inFragment = false;
  uint8_t fragmentType = 0;
  auto append = [&](std::span<const uint8_t> bytes) {
    if (bytes.size() > maxFrameBytes - au.size()) return false;
    au.insert(au.end(), bytes.begin(), bytes.end());
    return true;
  };
  bool badInner = false;
  auto startNal = [&](uint8_t headerByte) {
    if (!carriable(headerByte)) {
      badInner = true;
      return false;
    }
    if (4 + 1 > maxFrameBytes - au.size()) return false;
    au.insert(au.end(), std::begin(kStartCode), std::end(kStartCode));
    au.push_back(headerByte);
    if ((headerByte & 0x1f) == kIdr) frame.keyframe = true;
    return true;
  };
  for (const auto& p : payloads) {
    if (p.empty()) return std::unexpected(H264Error::EmptyPayload);
    const uint8_t type = p[0] & 0x1f;
    if (type != kFuA && inFragment) return std::unexpected(H264Error::FragmentNotEnded);
    if (type >= 1 && type <= 23) {
      if (!startNal(p[0]) || !append(p.subspan(1)))
        return std::unexpected(badInner ? H264Error::UnsupportedPacketType : H264Error::FrameTooLarge);
    } else if (type == kStapA) {
      size_t at = 1;
      if (at >= p.size()) return std::unexpected(H264Error::TruncatedAggregate);
      while (at < p.size()) {
        if (p.size() - at < 2) return std::unexpected(H264Error::TruncatedAggregate);
        const size_t len = detail::get16(&p[at]);
        at += 2;
        if (len == 0 || len > p.size() - at) return std::unexpected(H264Error::TruncatedAggregate);
        if (!startNal(p[at]) || !append(p.subspan(at + 1, len - 1)))
          return std::unexpected(badInner ? H264Error::UnsupportedPacketType : H264Error::FrameTooLarge);
        at += len;
      }
    } else if (type == kFuA) {
      if (p.size() < 2) return std::unexpected(H264Error::TruncatedAggregate);
      const bool start = (p[1] & 0x80) != 0;
      const bool end = (p[1] & 0x40) != 0;
      const uint8_t nalType = p[1] & 0x1f;
      if (start) {
        if (inFragment) return std::unexpected(H264Error::FragmentNotEnded);
        if (!startNal(static_cast<uint8_t>((p[0] & 0xe0) | nalType)))
          return std::unexpected(badInner ? H264Error::UnsupportedPacketType : H264Error::FrameTooLarge);
        inFragment = true;
        fragmentType = nalType;
      } else {
        if (!inFragment) return std::unexpected(H264Error::FragmentWithoutStart);
        if (nalType != fragmentType) return std::unexpected(H264Error::FragmentMismatch);
      }
      if (!append(p.subspan(2)))
        return std::unexpected(badInner ? H264Error::UnsupportedPacketType : H264Error::FrameTooLarge);
      if (end) inFragment = false;
    } else {
      return std::unexpected(H264Error::UnsupportedPacketType);
    }
  }
  if (inFragment) return std::unexpected(H264Error::FragmentNotEnded);
  if (au.empty()) return std::unexpected(H264Error::EmptyFrame);
  return frame;
}

bool h264StartsFrame(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  const uint8_t type = p[0] & 0x1f;
  if (type >= 1 && type <= 23) return nalStartsFrame(type, p.size() > 1 ? p[1] : -1);
  if (type == kStapA) {
    if (p.size() < 4) return false;
    const size_t len = detail::get16(&p[1]);
    if (len == 0 || len > p.size() - 3) return false;
    return nalStartsFrame(p[3] & 0x1f, len > 1 ? p[4] : -1);
  }
  if (type == kFuA) {
    if (p.size() < 2 || (p[1] & 0x80) == 0) return false;
    return nalStartsFrame(p[1] & 0x1f, p.size() > 2 ? p[2] : -1);
  }
  return false;
}

}  // namespace talpontiq::rtc
