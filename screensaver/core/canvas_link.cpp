#include "screensaver/core/canvas_link.h"

#include <algorithm>

#include <fmt/format.h>

namespace tal::screensaver {

std::string CanvasLink::percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string CanvasLink::canvasPath(std::string_view teamId) {
  return "/team/" + percentEncode(teamId) + "/canvas";
}

std::string CanvasLink::canvasPathAndQuery(const SaverConfig& config, const std::optional<DisplayPosition>& display) {
  std::string query = fmt::format("rotation={}", rawValue(config.rotation));
  if (display) query += fmt::format("&display={}&displays={}", display->index, display->count);
  query += "&group=" + (config.group ? percentEncode(*config.group) : std::string("screensaver"));
  if (config.audio) query += "&audio=1";
  return canvasPath(config.teamId) + "?" + query;
}

std::optional<std::string> CanvasLink::handoffURL(const SaverConfig& config,
                                                  const std::optional<DisplayPosition>& display) {
  if (!display || !display->isValid()) return std::nullopt;
  std::string text = config.origin.serialized() + std::string(kHandoffPath) +
                     "?redirect=" + percentEncode(canvasPathAndQuery(config, display));
  if (!UrlComponents::parse(text)) return std::nullopt;
  return text;
}

std::optional<std::string> CanvasLink::demoURL(const Origin& origin) {
  std::string text = origin.serialized() + std::string(kDemoPath);
  if (!UrlComponents::parse(text)) return std::nullopt;
  return text;
}

NavigationPolicy::NavigationPolicy(Origin o, std::string_view teamId)
    : NavigationPolicy(std::move(o), CanvasLink::canvasPath(teamId), true) {}

NavigationPolicy::NavigationPolicy(const SaverConfig& config) : NavigationPolicy(config.origin, config.teamId) {}

NavigationPolicy NavigationPolicy::demo(Origin o) {
  return NavigationPolicy(std::move(o), std::string(CanvasLink::kDemoPath), false);
}

MainFrameDecision NavigationPolicy::mainFrame(const std::optional<std::string_view>& url) const {
  if (!url) return MainFrameDecision::reconnect;
  const auto c = UrlComponents::parse(*url);
  if (!c || !origin.matches(*c)) return MainFrameDecision::reconnect;
  if (c->path == pagePath) return MainFrameDecision::allow;
  if (!allowsHandoff) return MainFrameDecision::reconnect;
  return c->path == CanvasLink::kHandoffPath ? MainFrameDecision::allow : MainFrameDecision::reconnect;
}

bool NavigationPolicy::isPage(const std::optional<std::string_view>& url) const {
  if (!url) return false;
  const auto c = UrlComponents::parse(*url);
  return c && origin.matches(*c) && c->path == pagePath;
}

bool NavigationPolicy::allowsSubframe(const std::optional<std::string_view>& url) const {
  if (!url) return false;
  // Only the scheme decides: a data: or blob: address may hold characters a strict parse refuses.
  const auto written = UrlComponents::schemeOf(*url);
  if (!written) return false;
  std::string scheme(*written);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob") return true;
  if (scheme == "http") return origin.scheme == "http";
  return false;
}

}  // namespace tal::screensaver
