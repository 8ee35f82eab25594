#pragma once
// A UDP endpoint (IPv4 or IPv6 address and port), the unit the engine routes by. Kept free of
// socket headers so every layer and test can use it.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talpontiq::rtc {

// Instants are nanoseconds on the caller's monotonic clock; the engine never reads a clock.
using Instant = int64_t;

class SocketAddress {
 public:
  enum class Family : uint8_t { V4, V6 };

  SocketAddress() = default;
  static SocketAddress v4(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddress v6(std::array<uint8_t, 16> ip, uint16_t port);
  // "192.0.2.1:5000" or "[2001:db8::1]:5000".
  static std::optional<SocketAddress> parse(std::string_view text);

  Family family() const { return family_; }
  uint16_t port() const { return port_; }
  // Four bytes for IPv4, sixteen for IPv6.
  const uint8_t* ip() const { return ip_.data(); }
  size_t ipLength() const { return family_ == Family::V4 ? 4 : 16; }

  bool isUnspecified() const;
  bool isMulticast() const;
  bool isBroadcast() const;
  bool isLinkLocal() const;
  bool isLoopback() const;

  std::string toString() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> ip_{};  // IPv4 uses the first four bytes; the rest stay zero
  uint16_t port_ = 0;
};

struct SocketAddressHash {
  size_t operator()(const SocketAddress& a) const;
};

}  // namespace talpontiq::rtc
