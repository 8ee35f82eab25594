#include "platform/net/http_exchange.h"

#include <algorithm>
#include <charconv>

#include "base/tls/pinned_tls.h"

namespace platform::net {

std::string_view describe(HttpFailure f) {
  switch (f) {
    case HttpFailure::badURL:
      return "bad URL";
    case HttpFailure::unreachable:
      return "unreachable";
    case HttpFailure::untrusted:
      return "untrusted";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, HttpFailure f) {
  return os << describe(f);
}

std::optional<BaseURL> splitBaseURL(std::string_view url) {
  BaseURL out;
  const auto startsWithNoCase = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
             return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
  };
  if (startsWithNoCase("https://")) {
    out.https = true;
    url.remove_prefix(8);
  } else if (startsWithNoCase("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const size_t slash = std::min(url.find('/'), url.size());
  out.authority = std::string(url.substr(0, slash));
  out.prefix = std::string(url.substr(slash));
  // Only a path may follow the authority; nothing that could smuggle a line or a query into the request.
  for (const char c : out.prefix) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '?' || c == '#') return std::nullopt;
  }
  std::string_view rest = out.authority;
  std::string_view host;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    const size_t colon = std::min(rest.find(':'), rest.size());
    host = rest.substr(0, colon);
    rest.remove_prefix(colon);
  }
  out.port = out.https ? 443 : 80;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::from_chars(rest.data(), rest.data() + rest.size(), out.port);
    if (out.port < 1 || out.port > 65535) return std::nullopt;
  }
  const auto name = tal::tls::server_name(host);
  if (!name) return std::nullopt;
  out.host = name->name;
  return out;
}

}  // namespace platform::net
