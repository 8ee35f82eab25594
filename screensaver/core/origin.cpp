#include "screensaver/core/origin.h"

#include <algorithm>

#include <fmt/format.h>

namespace tal::screensaver {
namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return out;
}
}  // namespace

std::string Origin::serialized() const {
  return port ? fmt::format("{}://{}:{}", scheme, host, *port) : fmt::format("{}://{}", scheme, host);
}

const Origin& Origin::production() {
  static const Origin origin{"https", std::string(kProductionHost), std::nullopt};
  return origin;
}

const std::set<std::string, std::less<>>& Origin::loopbackHosts() {
  static const std::set<std::string, std::less<>> hosts{"localhost", "127.0.0.1"};
  return hosts;
}

bool Origin::isPlainHost(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

std::optional<int64_t> Origin::normalizedPort(std::optional<int64_t> port, std::string_view scheme) {
  if (!port) return std::nullopt;
  if ((*port == 443 && scheme == "https") || (*port == 80 && scheme == "http")) return std::nullopt;
  return port;
}

std::optional<Origin> Origin::parse(std::string_view text) {
  if (text.empty() || text.size() > 2048) return std::nullopt;
  const auto url = UrlComponents::parse(text);
  if (!url || !url->scheme || !url->host) return std::nullopt;
  const std::string scheme = lower(*url->scheme);
  const std::string host = lower(*url->host);
  if (!isPlainHost(host)) return std::nullopt;
  if (url->user || url->password || url->query || url->fragment) return std::nullopt;
  if (!url->path.empty() && url->path != "/") return std::nullopt;
  if (scheme != "https" && !(scheme == "http" && loopbackHosts().contains(host))) return std::nullopt;
  const auto port = normalizedPort(url->port, scheme);
  if (port && (*port < 1 || *port > 65535)) return std::nullopt;
  return Origin{scheme, host, port};
}

bool Origin::matches(const UrlComponents& url) const {
  if (!url.scheme || !url.host) return false;
  if (url.user || url.password) return false;
  const std::string s = lower(*url.scheme);
  if (s != scheme || lower(*url.host) != host) return false;
  return normalizedPort(url.port, s) == port;
}

}  // namespace tal::screensaver
