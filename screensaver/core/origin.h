#pragma once
// The one web origin (scheme, host, port) the saver accepts for its web service.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/url_components.h"

namespace tal::screensaver {

using base::UrlComponents;

struct Origin {
  std::string scheme;           // "https", or "http" for a loopback host; lower case
  std::string host;             // lower case: a-z, 0-9, '-', '.'
  std::optional<int64_t> port;  // absent when it is the scheme's default

  bool operator==(const Origin&) const = default;

  std::string serialized() const;

  // Parses an origin text; nothing unless every rule holds.
  static std::optional<Origin> parse(std::string_view text);
  // The origin used when the configuration declares none.
  static const Origin& production();
  static const std::set<std::string, std::less<>>& loopbackHosts();

  // True when the URL given by its components lies on this origin.
  bool matches(const UrlComponents& url) const;
  static std::optional<int64_t> normalizedPort(std::optional<int64_t> port, std::string_view scheme);
  static bool isPlainHost(std::string_view host);
};

// Host of the production web service; a setting, kept here in one place.
inline constexpr std::string_view kProductionHost = "app.talvane.com";

}  // namespace tal::screensaver
