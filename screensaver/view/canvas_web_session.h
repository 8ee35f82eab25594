#pragma once
// One attempt to show one web page of the saver: a team's canvas through its hand-off, or the demo
// page. The session owns the attempt's web view, answers every navigation and response against
// one navigation policy, and tells its owner how the attempt went: at most one `shown` and at most
// one terminal outcome, each delivered later on the owner's queue, never inside a web-view
// callback. A session is never reused.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "platform/web/web_view.h"
#include "screensaver/core/canvas_link.h"

namespace tal::screensaver {

// The script run in every frame before the page's own: the document always reads as visible and
// no visibility-change event reaches the page.
struct VisibilityPinScript {
  static const std::string_view source;
};

// Settings a web view may or may not have, by their selector names. There is no run-time
// reflection here: the names map to the web view layer's optional settings, and a name it does
// not know (or a setting its backend lacks) is not applied.
struct PrivateFlag {
  static bool set(std::string_view selector, bool value, platform::web::WebView& view);
};

class CanvasWebSession : public platform::web::WebViewDelegate,
                         public std::enable_shared_from_this<CanvasWebSession> {
 public:
  struct Outcome {
    enum Kind { unreachable, failed, shown, reconnect, notFound };
    Kind kind;
    std::string reason;  // unreachable and failed only

    static Outcome makeUnreachable(std::string r) { return {unreachable, std::move(r)}; }
    static Outcome makeFailed(std::string r) { return {failed, std::move(r)}; }
    bool operator==(const Outcome&) const = default;
    // `notFound`; `failed("canvas-http-503")`.
    std::string description() const;
  };

  static constexpr std::string_view blank = "about:blank";

  // Outcomes are posted on `queue` (the program's main queue).
  static std::shared_ptr<CanvasWebSession> make(NavigationPolicy policy, platform::web::Request request,
                                                platform::web::GatedMedia gestureGatedMedia,
                                                base::SerialQueue& queue);
  // The demo page of an origin; none when its URL cannot be formed.
  static std::shared_ptr<CanvasWebSession> demo(const Origin& origin, base::SerialQueue& queue);
  // The hand-off request of a team's canvas: the bearer token and the client type ride on it.
  static platform::web::Request handoffRequest(const std::string& handoffURL, const std::string& sessionToken);

  ~CanvasWebSession() override;
  CanvasWebSession(const CanvasWebSession&) = delete;
  CanvasWebSession& operator=(const CanvasWebSession&) = delete;

  std::function<void(const Outcome&)> onOutcome;

  // Makes the web view in the engine's host and loads the request; once only.
  void start(platform::web::WebEngine& engine);
  // Ends the session for good and lets go of its web view. Safe at any time, more than once.
  void tearDown();

  const NavigationPolicy& policy() const { return policy_; }
  platform::web::WebView* webView() const { return webView_.get(); }
  bool ended() const { return ended_; }

  // The web view's delegate.
  platform::web::PolicyDecision decidePolicy(platform::web::WebView& view,
                                             const platform::web::NavigationAction& action) override;
  platform::web::PolicyDecision decidePolicy(platform::web::WebView& view,
                                             const platform::web::NavigationResponse& response) override;
  void didFinish(platform::web::WebView& view) override;
  void didFail(platform::web::WebView& view, const platform::web::WebError& error) override;
  void contentProcessDidTerminate(platform::web::WebView& view) override;

 private:
  CanvasWebSession(NavigationPolicy policy, platform::web::Request request, platform::web::GatedMedia media,
                   base::SerialQueue& queue);
  bool isCurrent(const platform::web::WebView& view) const { return webView_.get() == &view && !ended_; }
  void report(Outcome outcome);
  void deliver(Outcome outcome);

  NavigationPolicy policy_;
  platform::web::GatedMedia gestureGatedMedia_;
  std::optional<platform::web::Request> request_;
  std::unique_ptr<platform::web::WebView> webView_;
  bool ended_ = false;
  bool reportedShown_ = false;
  base::SerialQueue& queue_;
};

std::ostream& operator<<(std::ostream& os, const CanvasWebSession::Outcome& o);

}  // namespace tal::screensaver
