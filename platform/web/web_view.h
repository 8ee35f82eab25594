#pragma once
// The web view a canvas session drives: made with a passive configuration, it loads one request
// and asks its delegate about every navigation and response, then reports how the load ended.
// Decisions are answered at once (the delegate returns them). Errors come in the URL-loading
// domains the session knows: each backend maps its own errors to these once.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::web {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";
// Codes of the URL-loading domain, and the web engine's policy interruption.
inline constexpr long kErrorCancelled = -999;
inline constexpr long kErrorTimedOut = -1001;
inline constexpr long kErrorHTTPTooManyRedirects = -1007;
inline constexpr long kErrorCannotFindHost = -1003;
inline constexpr long kErrorCannotConnectToHost = -1004;
inline constexpr long kErrorNotConnectedToInternet = -1009;
inline constexpr long kErrorSecureConnectionFailed = -1200;
inline constexpr long kErrorFrameLoadInterruptedByPolicyChange = 102;

// Media whose playback waits for a user gesture (a passive view never gets one).
enum class GatedMedia { none, audio, all };

struct Configuration {
  GatedMedia gestureGatedMedia = GatedMedia::all;
  // Run in every frame before any page script.
  std::string userScript;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  double timeoutSeconds = 60;
  bool ignoresCache = false;
};

struct NavigationAction {
  // anyFrame: an engine that cannot tell which frame this navigation targets. Such an engine asks
  // again with mainFrame when it learns a main-frame target only later (at its failure).
  enum class Target { mainFrame, subFrame, newWindow, anyFrame };
  std::optional<std::string> url;
  Target target = Target::mainFrame;
  bool isDownload = false;
};

struct NavigationResponse {
  bool forMainFrame = true;
  std::optional<std::string> url;
  std::optional<int> httpStatus;  // none when the response is not an HTTP response
  bool canShowMIMEType = true;
};

enum class PolicyDecision { allow, cancel };

struct WebError {
  std::string domain;
  long code = 0;
  bool operator==(const WebError&) const = default;
};

class WebView;

// Called on the thread that owns the web view. Window requests get no view and media capture is
// refused inside every backend: the delegate is not asked.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual PolicyDecision decidePolicy(WebView& view, const NavigationAction& action) = 0;
  virtual PolicyDecision decidePolicy(WebView& view, const NavigationResponse& response) = 0;
  virtual void didFinish(WebView& view) = 0;
  virtual void didFail(WebView& view, const WebError& error) = 0;
  virtual void contentProcessDidTerminate(WebView& view) = 0;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void setDelegate(WebViewDelegate* delegate) = 0;
  virtual void load(const Request& request) = 0;
  virtual void stopLoading() = 0;
  // The URL of the page now shown (after redirects), if any.
  virtual std::optional<std::string> url() const = 0;
  // Settings a web view may lack; each answers whether it was applied.
  virtual bool setDrawsBackground(bool draws) = 0;
  virtual bool setWindowOcclusionDetection(bool enabled) = 0;
  // Leaves the host it was placed in, above the sibling it was given.
  virtual void removeFromHost() = 0;
  virtual void removeAllUserScripts() = 0;
};

// Makes web views with a fresh in-memory data store each, placed in the engine's host.
class WebEngine {
 public:
  virtual ~WebEngine() = default;
  virtual std::unique_ptr<WebView> makeWebView(const Configuration& configuration) = 0;
};

}  // namespace platform::web
