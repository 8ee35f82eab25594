#include "pontiq/core/advert.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "pontiq/core/unicode.h"

namespace pontiq::core {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The system parsers read up to the first NUL: a text with one inside is no address at all.
bool isIPv4Literal(const std::string& s) {
  if (s.find('\0') != std::string::npos) return false;
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6Literal(const std::string& s) {
  if (s.find('%') != std::string::npos || s.find('\0') != std::string::npos) return false;
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// A lower-cased name without its final dot.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c) || c == '.'; })) return false;
  for (std::string_view label : split(s, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    }
  }
  return true;
}

// A resolved host as DNS-SD hands it over: letters of either case, digits, "-" and "_" in
// labels of 1 to 63 bytes.
bool isResolvedHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (std::string_view label : split(s, '.')) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_')) return false;
    }
  }
  return true;
}

// An IPv6 literal, optionally with a zone ("%en0") of letters, digits, ".", "-" and "_".
bool isScopedIPv6Literal(const std::string& s) {
  const size_t pct = s.find('%');
  if (pct == std::string::npos) return isIPv6Literal(s);
  const std::string zone = s.substr(pct + 1);
  if (zone.empty() || zone.size() > 64) return false;
  for (char c : zone) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '-' || c == '_')) {
      return false;
    }
  }
  return isIPv6Literal(s.substr(0, pct));
}

std::optional<int> parsePort(std::string_view t) {
  if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), isDigit)) return std::nullopt;
  int v = 0;
  for (char c : t) v = v * 10 + (c - '0');
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

std::string TypedAddress::url() const {
  return serviceURL(host, port, false).value_or(std::string());
}

std::optional<std::string> serviceURL(std::string_view hostIn, int port, bool https) {
  std::string host(hostIn);
  if (!host.empty() && host.back() == '.') host.pop_back();
  // Port 0 reaches nothing; whoever answered on the network must not steer the URL to it.
  if (port < 1 || port > 65535) return std::nullopt;
  if (host.find(':') != std::string::npos) {
    if (!isScopedIPv6Literal(host)) return std::nullopt;
    host = "[" + host + "]";
  } else if (!isResolvedHostName(host)) {
    return std::nullopt;
  }
  return fmt::format("{}://{}:{}", https ? "https" : "http", host, port);
}

std::optional<std::string> normalizeCertPin(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ':') s.push_back(c);
  }
  s = lowercased(s);
  if (s.size() != 64 || !std::all_of(s.begin(), s.end(), isHex)) return std::nullopt;
  return s;
}

std::optional<std::string> normalizeFingerprint(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ' ') s.push_back(c);
  }
  s = lowercased(s);
  if (s.size() != 32 || !std::all_of(s.begin(), s.end(), isHex)) return std::nullopt;
  return s;
}

std::optional<RoomAdvert> parseRoomAdvert(const std::map<std::string, std::string>& txt) {
  if (txt.empty()) return std::nullopt;
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : txt) m[lowercased(k)] = v;
  const auto get = [&](const char* k) -> const std::string* {
    const auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  };
  const auto* pontiq = get("pontiq");
  if (!pontiq) return std::nullopt;
  bool speaksOne = false;
  for (std::string_view piece : split(*pontiq, ',')) {
    if (!piece.empty() && trimSpacesAndTabs(piece) == "1") speaksOne = true;
  }
  if (!speaksOne) return std::nullopt;
  const auto* codes = get("codes");
  if (!codes || trimSpacesAndTabs(*codes) != "1") return std::nullopt;
  // TXT values are bytes; a box id or room name that is not UTF-8 text could not reach the parent
  // in an event, so the advert is unusable.
  const auto* box = get("box");
  if (!box || box->empty() || !isValidUTF8(*box) || utf16Length(*box) > 200) return std::nullopt;
  const auto* room = get("room");
  if (!room || !isValidUTF8(*room)) return std::nullopt;
  RoomAdvert a{*box, truncateUTF8(*room, 63), std::nullopt};
  if (a.room.empty()) return std::nullopt;
  if (const auto* cert = get("cert")) {
    a.certSHA256 = normalizeCertPin(*cert);
    if (!a.certSHA256) return std::nullopt;  // a broken pin hides the box rather than unpinning it
  }
  return a;
}

std::optional<TypedAddress> parseTypedAddress(std::string_view text) {
  const std::string t = trimSpacesTabsAndNewlines(text);
  if (t.empty() || t.size() > 260) return std::nullopt;
  if (t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string host = t.substr(1, close - 1);
    const std::string_view rest = std::string_view(t).substr(close + 1);
    int port = defaultRoomPort;
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      const auto p = parsePort(rest.substr(1));
      if (!p) return std::nullopt;
      port = *p;
    }
    if (!isIPv6Literal(host)) return std::nullopt;
    return TypedAddress{host, port};
  }
  const auto colons = std::count(t.begin(), t.end(), ':');
  if (colons >= 2) {
    if (!isIPv6Literal(t)) return std::nullopt;
    return TypedAddress{t, defaultRoomPort};
  }
  const auto pieces = split(t, ':');
  std::string host(pieces[0]);
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = lowercased(host);
  const bool ipv4 = !host.empty() &&
                    std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; }) &&
                    isIPv4Literal(host);
  if (!ipv4 && !isHostName(host)) return std::nullopt;
  int port = defaultRoomPort;
  if (pieces.size() == 2) {
    const auto p = parsePort(pieces[1]);
    if (!p) return std::nullopt;
    port = *p;
  }
  return TypedAddress{host, port};
}

}  // namespace pontiq::core
