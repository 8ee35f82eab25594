#include "screensaver/view/canvas_web_session.h"

#include <fmt/format.h>

#include "screensaver/view/saver_log.h"

namespace tal::screensaver {

using platform::web::NavigationAction;
using platform::web::NavigationResponse;
using platform::web::PolicyDecision;
using platform::web::WebError;
using platform::web::WebView;

const std::string_view VisibilityPinScript::source =
    "(function(){try{"
    "var d=document;"
    "var pin=function(k,v){Object.defineProperty(d,k,{configurable:true,enumerable:true,get:function(){return v;}});};"
    "pin('hidden',false);pin('visibilityState','visible');"
    "pin('webkitHidden',false);pin('webkitVisibilityState','visible');"
    "var stop=function(e){e.stopImmediatePropagation();};"
    "window.addEventListener('visibilitychange',stop,true);"
    "window.addEventListener('webkitvisibilitychange',stop,true);"
    "}catch(e){}})();";

bool PrivateFlag::set(std::string_view selector, bool value, WebView& view) {
  if (selector == "_setDrawsBackground:") return view.setDrawsBackground(value);
  if (selector == "_setWindowOcclusionDetectionEnabled:") return view.setWindowOcclusionDetection(value);
  return false;
}

std::string CanvasWebSession::Outcome::description() const {
  switch (kind) {
    case unreachable: return fmt::format("unreachable(\"{}\")", reason);
    case failed: return fmt::format("failed(\"{}\")", reason);
    case shown: return "shown";
    case reconnect: return "reconnect";
    case notFound: return "notFound";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const CanvasWebSession::Outcome& o) { return os << o.description(); }

CanvasWebSession::CanvasWebSession(NavigationPolicy policy, platform::web::Request request,
                                   platform::web::GatedMedia media, base::SerialQueue& queue)
    : policy_(std::move(policy)), gestureGatedMedia_(media), request_(std::move(request)), queue_(queue) {}

CanvasWebSession::~CanvasWebSession() { tearDown(); }

std::shared_ptr<CanvasWebSession> CanvasWebSession::make(NavigationPolicy policy, platform::web::Request request,
                                                         platform::web::GatedMedia gestureGatedMedia,
                                                         base::SerialQueue& queue) {
  return std::shared_ptr<CanvasWebSession>(
      new CanvasWebSession(std::move(policy), std::move(request), gestureGatedMedia, queue));
}

std::shared_ptr<CanvasWebSession> CanvasWebSession::demo(const Origin& origin, base::SerialQueue& queue) {
  const auto url = CanvasLink::demoURL(origin);
  if (!url) return nullptr;
  platform::web::Request request{*url, {}, 30, true};
  return make(NavigationPolicy::demo(origin), std::move(request), platform::web::GatedMedia::audio, queue);
}

platform::web::Request CanvasWebSession::handoffRequest(const std::string& handoffURL,
                                                        const std::string& sessionToken) {
  return {handoffURL, {{"Authorization", "Bearer " + sessionToken}, {"X-Client-Type", "screensaver"}}, 30, true};
}

void CanvasWebSession::start(platform::web::WebEngine& engine) {
  if (webView_ || ended_ || !request_) return;
  const platform::web::Request request = std::move(*request_);
  request_.reset();
  webView_ = engine.makeWebView({gestureGatedMedia_, std::string(VisibilityPinScript::source)});
  webView_->setDelegate(this);
  const bool transparent = PrivateFlag::set("_setDrawsBackground:", false, *webView_);
  const bool occlusionOff = PrivateFlag::set("_setWindowOcclusionDetectionEnabled:", false, *webView_);
  SaverLog::info(fmt::format("saver.webview: transparent={} occlusion_detection_off={}", transparent, occlusionOff));
  webView_->load(request);
}

void CanvasWebSession::tearDown() {
  ended_ = true;
  onOutcome = nullptr;
  request_.reset();
  if (!webView_) return;
  auto view = std::move(webView_);
  view->setDelegate(nullptr);
  view->stopLoading();
  view->load({std::string(blank), {}, 60, false});
  view->removeFromHost();
  view->removeAllUserScripts();
}

PolicyDecision CanvasWebSession::decidePolicy(WebView& view, const NavigationAction& action) {
  if (!isCurrent(view)) return PolicyDecision::cancel;
  if (action.isDownload || action.target == NavigationAction::Target::newWindow) return PolicyDecision::cancel;
  const std::optional<std::string_view> url =
      action.url ? std::optional<std::string_view>(*action.url) : std::nullopt;
  if (action.target == NavigationAction::Target::mainFrame) {
    if (policy_.mainFrame(url) == MainFrameDecision::reconnect) {
      // The engine hears the cancel first; the outcome is delivered later in any case.
      report({Outcome::reconnect, {}});
      return PolicyDecision::cancel;
    }
    return PolicyDecision::allow;
  }
  if (action.target == NavigationAction::Target::anyFrame) {
    // Either rule may allow it; the main frame's own rule is applied at its response, which does
    // say which frame it is for, or when the engine asks again as the main frame's.
    return policy_.mainFrame(url) == MainFrameDecision::allow || policy_.allowsSubframe(url) ? PolicyDecision::allow
                                                                                           : PolicyDecision::cancel;
  }
  return policy_.allowsSubframe(url) ? PolicyDecision::allow : PolicyDecision::cancel;
}

PolicyDecision CanvasWebSession::decidePolicy(WebView& view, const NavigationResponse& response) {
  if (!isCurrent(view)) return PolicyDecision::cancel;
  if (!response.forMainFrame) return response.canShowMIMEType ? PolicyDecision::allow : PolicyDecision::cancel;
  const std::optional<std::string_view> url =
      response.url ? std::optional<std::string_view>(*response.url) : std::nullopt;
  if (policy_.isPage(url)) {
    if (response.httpStatus && *response.httpStatus == 404) {
      report({Outcome::notFound, {}});
      return PolicyDecision::cancel;
    }
    if (response.httpStatus && (*response.httpStatus < 200 || *response.httpStatus > 299)) {
      report(Outcome::makeFailed(fmt::format("canvas-http-{}", *response.httpStatus)));
      return PolicyDecision::cancel;
    }
    if (response.canShowMIMEType) return PolicyDecision::allow;
    report(Outcome::makeFailed("unshowable-response"));
    return PolicyDecision::cancel;
  }
  if (policy_.mainFrame(url) == MainFrameDecision::reconnect) {
    report({Outcome::reconnect, {}});
  } else {
    report(Outcome::makeFailed(fmt::format("handoff-http-{}", response.httpStatus.value_or(0))));
  }
  return PolicyDecision::cancel;
}

void CanvasWebSession::didFinish(WebView& view) {
  if (!isCurrent(view)) return;
  const auto url = view.url();
  if (policy_.isPage(url ? std::optional<std::string_view>(*url) : std::nullopt)) report({Outcome::shown, {}});
}

void CanvasWebSession::didFail(WebView& view, const WebError& error) {
  if (!isCurrent(view)) return;
  if (error.domain == platform::web::kURLErrorDomain && error.code == platform::web::kErrorCancelled) return;
  if (error.domain == platform::web::kWebKitErrorDomain &&
      error.code == platform::web::kErrorFrameLoadInterruptedByPolicyChange) {
    return;
  }
  const std::string reason = fmt::format("{}-{}", error.domain, error.code);
  report(error.domain == platform::web::kURLErrorDomain ? Outcome::makeUnreachable(reason)
                                                         : Outcome::makeFailed(reason));
}

void CanvasWebSession::contentProcessDidTerminate(WebView& view) {
  if (!isCurrent(view)) return;
  report(Outcome::makeFailed("web-content-terminated"));
}

void CanvasWebSession::report(Outcome outcome) {
  if (ended_) return;
  if (outcome.kind == Outcome::shown) {
    if (reportedShown_) return;
    reportedShown_ = true;
  } else {
    ended_ = true;
  }
  deliver(std::move(outcome));
}

void CanvasWebSession::deliver(Outcome outcome) {
  queue_.async([weak = weak_from_this(), outcome = std::move(outcome)] {
    const auto self = weak.lock();
    if (self && self->onOutcome) self->onOutcome(outcome);
  });
}

}  // namespace tal::screensaver
