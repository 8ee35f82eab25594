#pragma once
// STUN messages as ICE uses them: Binding requests and responses with USERNAME, PRIORITY,
// USE-CANDIDATE, the role attributes, XOR-MAPPED-ADDRESS, ERROR-CODE, MESSAGE-INTEGRITY
// (HMAC-SHA1 over the short-term password) and FINGERPRINT (CRC-32).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/rtc/transport/socket_address.h"

namespace talpontiq::rtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingMethod = 0x0001;
inline constexpr size_t kHeaderSize = 20;
inline constexpr uint16_t kRoleConflict = 487;

enum class MessageClass : uint8_t { Request, Indication, SuccessResponse, ErrorResponse };

using TransactionId = std::array<uint8_t, 12>;

struct ErrorCode {
  uint16_t code = 0;  // 300..699
  std::string reason;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

struct Message {
  uint16_t method = kBindingMethod;
  MessageClass messageClass = MessageClass::Request;
  TransactionId transactionId{};

  std::optional<std::string> username;
  std::optional<uint32_t> priority;
  bool useCandidate = false;
  std::optional<uint64_t> iceControlling;
  std::optional<uint64_t> iceControlled;
  std::optional<SocketAddress> xorMappedAddress;
  std::optional<ErrorCode> errorCode;

  // Filled by the parser: where MESSAGE-INTEGRITY starts in the raw bytes (for checking it) and
  // whether a FINGERPRINT was present (its value is already checked by then).
  std::optional<size_t> integrityOffset;
  bool hasFingerprint = false;
};

enum class ParseError : uint8_t {
  TooShort,
  NotStun,
  BadLength,
  TruncatedAttribute,
  BadAttribute,
  BadFingerprint,
};
std::string_view describe(ParseError e);
std::ostream& operator<<(std::ostream& os, ParseError e);

// Quick test used by the demultiplexer and by callers that only need to know it is STUN.
bool looksLikeStun(std::span<const uint8_t> bytes);

std::expected<Message, ParseError> parse(std::span<const uint8_t> bytes);

// Checks MESSAGE-INTEGRITY of a parsed message against the short-term key (the password).
// A message without MESSAGE-INTEGRITY fails.
bool verifyIntegrity(std::span<const uint8_t> raw, const Message& m, std::string_view key);

// Writes the message; MESSAGE-INTEGRITY when a key is given, then FINGERPRINT when asked.
std::vector<uint8_t> encode(const Message& m, std::optional<std::string_view> key, bool fingerprint = true);

uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace talpontiq::rtc::stun
