#pragma once
// What a room box's DNS-SD announcement and a typed-in address say, turned into values the rest
// of the helper trusts. Every function is total and answers "unusable" with nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pontiq::core {

inline constexpr std::string_view roomServiceType = "_talvane-room._tcp";
inline constexpr std::string_view roomServiceDomain = "local.";
inline constexpr int defaultRoomPort = 8443;

struct RoomAdvert {
  std::string boxID;
  std::string room;
  std::optional<std::string> certSHA256;
  bool https() const { return certSHA256.has_value(); }
  bool operator==(const RoomAdvert&) const = default;
};

struct TypedAddress {
  std::string host;
  int port = defaultRoomPort;
  // Always plain HTTP.
  std::string url() const;
  bool operator==(const TypedAddress&) const = default;
};

std::optional<RoomAdvert> parseRoomAdvert(const std::map<std::string, std::string>& txt);

// The box's base URL. The host comes from whatever answers on the local network, so only a DNS
// host name or an IP literal is accepted; anything that could change the URL's authority or
// path gives nothing.
std::optional<std::string> serviceURL(std::string_view host, int port, bool https);

std::optional<std::string> normalizeCertPin(std::string_view text);
std::optional<std::string> normalizeFingerprint(std::string_view text);
std::optional<TypedAddress> parseTypedAddress(std::string_view text);

}  // namespace pontiq::core
