#pragma once
// The web logic of the saver: the URLs of a team's canvas, of the hand-off that signs the web view
// in, and of the demo page; and which URLs the web view may visit.

#include <optional>
#include <string>
#include <string_view>

#include "screensaver/core/origin.h"
#include "screensaver/core/saver_config.h"

namespace tal::screensaver {

struct DisplayPosition {
  long index = 0;  // 1-based place of the display
  long count = 0;  // number of displays
  bool operator==(const DisplayPosition&) const = default;
  bool isValid() const { return 1 <= index && index <= count && count <= 16; }
};

struct CanvasLink {
  static constexpr std::string_view kHandoffPath = "/api/auth/webview-handoff";
  static constexpr std::string_view kDemoPath = "/cast/demo";

  static std::string percentEncode(std::string_view text);
  static std::string canvasPath(std::string_view teamId);
  static std::string canvasPathAndQuery(const SaverConfig& config, const std::optional<DisplayPosition>& display);
  // Only with a valid display position. The token is not part of it: the hand-off request
  // carries it separately.
  static std::optional<std::string> handoffURL(const SaverConfig& config,
                                               const std::optional<DisplayPosition>& display);
  static std::optional<std::string> demoURL(const Origin& origin);
};

enum class MainFrameDecision { allow, reconnect };

struct NavigationPolicy {
  Origin origin;
  std::string pagePath;  // percent-encoded
  bool allowsHandoff = false;

  bool operator==(const NavigationPolicy&) const = default;

  NavigationPolicy(Origin o, std::string_view teamId);
  explicit NavigationPolicy(const SaverConfig& config);
  static NavigationPolicy demo(Origin o);

  MainFrameDecision mainFrame(const std::optional<std::string_view>& url) const;
  bool isPage(const std::optional<std::string_view>& url) const;
  bool allowsSubframe(const std::optional<std::string_view>& url) const;

 private:
  NavigationPolicy(Origin o, std::string path, bool handoff)
      : origin(std::move(o)), pagePath(std::move(path)), allowsHandoff(handoff) {}
};

}  // namespace tal::screensaver
