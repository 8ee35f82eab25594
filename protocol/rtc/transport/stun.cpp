#include "protocol/rtc/transport/stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace talpontiq::rtc::stun {
namespace {

constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kMaxUsername = 513;
constexpr size_t kMaxReason = 763;

uint16_t read16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t read64(const uint8_t* p) {
  return (uint64_t{read32(p)} << 32) | read32(p + 4);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
void set16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

uint16_t messageType(uint16_t method, MessageClass c) {
  const auto cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((method & 0x000f) | ((method & 0x0070) << 1) | ((method & 0x0f80) << 2) |
                               ((cls & 1) << 4) | ((cls & 2) << 7));
}

void attribute(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value) {
  put16(out, type);
  put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

std::array<uint8_t, 20> hmacSha1(std::string_view key, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 20> mac{};
  // One-shot HMAC over two pieces: the (length-adjusted) header and the body before the attribute.
  std::vector<uint8_t> joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), joined.data(), joined.size(), mac.data(), &len);
  return mac;
}

std::optional<SocketAddress> decodeXorAddress(const uint8_t* v, size_t len, const uint8_t* header) {
  if (len < 4) return std::nullopt;
  const uint8_t family = v[1];
  const auto port = static_cast<uint16_t>(read16(v + 2) ^ (kMagicCookie >> 16));
  if (family == 0x01 && len == 8) {
    std::array<uint8_t, 4> ip{};
    for (size_t i = 0; i < 4; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ header[4 + i]);
    return SocketAddress::v4(ip, port);
  }
  if (family == 0x02 && len == 20) {
    std::array<uint8_t, 16> ip{};
    for (size_t i = 0; i < 16; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ header[4 + i]);
    return SocketAddress::v6(ip, port);
  }
  return std::nullopt;
}

}  // namespace

std::string_view describe(ParseError e) {
  switch (e) {
    case ParseError::TooShort:
      return "too short for a STUN message";
    case ParseError::NotStun:
      return "not a STUN message";
    case ParseError::BadLength:
      return "STUN length does not match the datagram";
    case ParseError::TruncatedAttribute:
      return "STUN attribute runs past the message";
    case ParseError::BadAttribute:
      return "malformed STUN attribute";
    case ParseError::BadFingerprint:
      return "STUN fingerprint does not match";
  }
  return "unknown STUN error";
}

std::ostream& operator<<(std::ostream& os, ParseError e) {
  return os << describe(e);
}

uint32_t crc32(std::span<const uint8_t> bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

bool looksLikeStun(std::span<const uint8_t> bytes) {
  return bytes.size() >= kHeaderSize && (bytes[0] & 0xc0) == 0 && read32(bytes.data() + 4) == kMagicCookie &&
         read16(bytes.data() + 2) % 4 == 0;
}

std::expected<Message, ParseError> parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected(ParseError::TooShort);
  if (!looksLikeStun(bytes)) return std::unexpected(ParseError::NotStun);
  const uint8_t* h = bytes.data();
  const size_t length = read16(h + 2);
  if (length + kHeaderSize != bytes.size()) return std::unexpected(ParseError::BadLength);

  Message m;
  const uint16_t type = read16(h);
  m.method = static_cast<uint16_t>((type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2));
  m.messageClass = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transactionId.data(), h + 8, 12);

  size_t pos = kHeaderSize;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return std::unexpected(ParseError::TruncatedAttribute);
    const uint16_t at = read16(h + pos);
    const size_t len = read16(h + pos + 2);
    const size_t padded = (len + 3) & ~size_t{3};
    if (bytes.size() - pos - 4 < padded) return std::unexpected(ParseError::TruncatedAttribute);
    const uint8_t* v = h + pos + 4;

    if (at == kFingerprint) {
      // FINGERPRINT is always last and covers everything before it.
      if (len != 4 || pos + 8 != bytes.size()) return std::unexpected(ParseError::BadAttribute);
      if ((crc32(bytes.first(pos)) ^ kFingerprintXor) != read32(v)) return std::unexpected(ParseError::BadFingerprint);
      m.hasFingerprint = true;
    } else if (m.integrityOffset) {
      // Anything else after MESSAGE-INTEGRITY is not covered by it and is ignored.
    } else {
      switch (at) {
        case kUsername:
          if (len > kMaxUsername) return std::unexpected(ParseError::BadAttribute);
          m.username = std::string(reinterpret_cast<const char*>(v), len);
          break;
        case kMessageIntegrity:
          if (len != 20) return std::unexpected(ParseError::BadAttribute);
          m.integrityOffset = pos;
          break;
        case kErrorCode: {
          if (len < 4 || len - 4 > kMaxReason) return std::unexpected(ParseError::BadAttribute);
          const unsigned cls = v[2] & 0x07;
          const unsigned number = v[3];
          if (cls < 3 || cls > 6 || number > 99) return std::unexpected(ParseError::BadAttribute);
          m.errorCode = ErrorCode{static_cast<uint16_t>(cls * 100 + number),
                                  std::string(reinterpret_cast<const char*>(v + 4), len - 4)};
          break;
        }
        case kXorMappedAddress: {
          auto a = decodeXorAddress(v, len, h);
          if (!a) return std::unexpected(ParseError::BadAttribute);
          m.xorMappedAddress = *a;
          break;
        }
        case kPriority:
          if (len != 4) return std::unexpected(ParseError::BadAttribute);
          m.priority = read32(v);
          break;
        case kUseCandidate:
          if (len != 0) return std::unexpected(ParseError::BadAttribute);
          m.useCandidate = true;
          break;
        case kIceControlled:
          if (len != 8) return std::unexpected(ParseError::BadAttribute);
          m.iceControlled = read64(v);
          break;
        case kIceControlling:
          if (len != 8) return std::unexpected(ParseError::BadAttribute);
          m.iceControlling = read64(v);
          break;
        default:
          break;  // attributes ICE does not use are skipped
      }
    }
    pos += 4 + padded;
  }
  return m;
}

bool verifyIntegrity(std::span<const uint8_t> raw, const Message& m, std::string_view key) {
  if (!m.integrityOffset) return false;
  const size_t at = *m.integrityOffset;
  if (at + 24 > raw.size() || at < kHeaderSize) return false;
  // The length in the header counts up to the end of MESSAGE-INTEGRITY when the MAC is made.
  std::array<uint8_t, kHeaderSize> header{};
  std::memcpy(header.data(), raw.data(), kHeaderSize);
  const auto covered = static_cast<uint16_t>(at + 24 - kHeaderSize);
  header[2] = static_cast<uint8_t>(covered >> 8);
  header[3] = static_cast<uint8_t>(covered);
  const auto mac = hmacSha1(key, header, raw.subspan(kHeaderSize, at - kHeaderSize));
  return CRYPTO_memcmp(mac.data(), raw.data() + at + 4, mac.size()) == 0;
}

std::vector<uint8_t> encode(const Message& m, std::optional<std::string_view> key, bool fingerprint) {
  std::vector<uint8_t> out;
  out.reserve(128);
  put16(out, messageType(m.method, m.messageClass));
  put16(out, 0);
  put32(out, kMagicCookie);
  out.insert(out.end(), m.transactionId.begin(), m.transactionId.end());

  if (m.username) {
    attribute(out, kUsername, {reinterpret_cast<const uint8_t*>(m.username->data()), m.username->size()});
  }
  if (m.errorCode) {
    std::vector<uint8_t> v{0, 0, static_cast<uint8_t>(m.errorCode->code / 100),
                           static_cast<uint8_t>(m.errorCode->code % 100)};
    v.insert(v.end(), m.errorCode->reason.begin(), m.errorCode->reason.end());
    attribute(out, kErrorCode, v);
  }
  if (m.xorMappedAddress) {
    const SocketAddress& a = *m.xorMappedAddress;
    std::vector<uint8_t> v{0, static_cast<uint8_t>(a.family() == SocketAddress::Family::V4 ? 1 : 2)};
    put16(v, static_cast<uint16_t>(a.port() ^ (kMagicCookie >> 16)));
    for (size_t i = 0; i < a.ipLength(); ++i) v.push_back(static_cast<uint8_t>(a.ip()[i] ^ out[4 + i]));
    attribute(out, kXorMappedAddress, v);
  }
  if (m.priority) {
    std::vector<uint8_t> v;
    put32(v, *m.priority);
    attribute(out, kPriority, v);
  }
  if (m.useCandidate) attribute(out, kUseCandidate, {});
  if (m.iceControlling) {
    std::vector<uint8_t> v;
    put64(v, *m.iceControlling);
    attribute(out, kIceControlling, v);
  }
  if (m.iceControlled) {
    std::vector<uint8_t> v;
    put64(v, *m.iceControlled);
    attribute(out, kIceControlled, v);
  }
  if (key) {
    const size_t at = out.size();
    set16(out, 2, static_cast<uint16_t>(at + 24 - kHeaderSize));
    const auto mac =
        hmacSha1(*key, std::span(out).first(kHeaderSize), std::span(out).subspan(kHeaderSize, at - kHeaderSize));
    attribute(out, kMessageIntegrity, mac);
  }
  if (fingerprint) {
    set16(out, 2, static_cast<uint16_t>(out.size() + 8 - kHeaderSize));
    std::vector<uint8_t> v;
    put32(v, crc32(out) ^ kFingerprintXor);
    attribute(out, kFingerprint, v);
  }
  set16(out, 2, static_cast<uint16_t>(out.size() - kHeaderSize));
  return out;
}

}  // namespace talpontiq::rtc::stun
