#include "protocol/rtc/transport/socket_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace talpontiq::rtc {

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V4;
  std::copy(ip.begin(), ip.end(), a.ip_.begin());
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<uint8_t, 16> ip, uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V6;
  a.ip_ = ip;
  a.port_ = port;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string host;
  std::string_view portText;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 || portText.empty()) {
    return std::nullopt;
  }
  if (v6) {
    std::array<uint8_t, 16> ip{};
    if (inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return SocketAddress::v6(ip, static_cast<uint16_t>(port));
  }
  std::array<uint8_t, 4> ip{};
  if (inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return SocketAddress::v4(ip, static_cast<uint16_t>(port));
}

bool SocketAddress::isUnspecified() const {
  return std::all_of(ip_.begin(), ip_.begin() + static_cast<long>(ipLength()), [](uint8_t b) { return b == 0; });
}

bool SocketAddress::isMulticast() const {
  if (family_ == Family::V4) return (ip_[0] & 0xf0) == 0xe0;
  return ip_[0] == 0xff;
}

bool SocketAddress::isBroadcast() const {
  return family_ == Family::V4 && ip_[0] == 255 && ip_[1] == 255 && ip_[2] == 255 && ip_[3] == 255;
}

bool SocketAddress::isLinkLocal() const {
  if (family_ == Family::V4) return ip_[0] == 169 && ip_[1] == 254;
  return ip_[0] == 0xfe && (ip_[1] & 0xc0) == 0x80;
}

bool SocketAddress::isLoopback() const {
  if (family_ == Family::V4) return ip_[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip_ == kLoop;
}

std::string SocketAddress::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family_ == Family::V4) {
    inet_ntop(AF_INET, ip_.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port_);
  }
  inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port_);
}

size_t SocketAddressHash::operator()(const SocketAddress& a) const {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(static_cast<uint8_t>(a.family()));
  for (size_t i = 0; i < a.ipLength(); ++i) mix(a.ip()[i]);
  mix(static_cast<uint8_t>(a.port() >> 8));
  mix(static_cast<uint8_t>(a.port()));
  return static_cast<size_t>(h);
}

}  // namespace talpontiq::rtc
