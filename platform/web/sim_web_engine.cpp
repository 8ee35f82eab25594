#include "platform/web/sim_web_engine.h"

#include <algorithm>

namespace platform::web {

std::unique_ptr<WebView> SimWebEngine::makeWebView(const Configuration& configuration) {
  ++viewsMade;
  return std::make_unique<SimWebView>(*this, configuration);
}

SimWebView::SimWebView(SimWebEngine& engine, Configuration configuration)
    : engine_(engine), configuration_(std::move(configuration)) {
  engine_.views.push_back(this);
}

SimWebView::~SimWebView() { std::erase(engine_.views, this); }

void SimWebView::load(const Request& request) {
  loads_.push_back(request);
  pending_ = request;
  engine_.events.push_back("load " + request.url);
}

bool SimWebView::setDrawsBackground(bool draws) {
  if (!engine_.drawsBackgroundSetting) return false;
  drawsBackground_ = draws;
  return true;
}

bool SimWebView::setWindowOcclusionDetection(bool) { return engine_.occlusionSetting; }

PolicyDecision SimWebView::act(const NavigationAction& action) {
  if (action.target == NavigationAction::Target::newWindow) return PolicyDecision::cancel;  // no windows
  return delegate_ ? delegate_->decidePolicy(*this, action) : PolicyDecision::allow;
}

PolicyDecision SimWebView::respond(const NavigationResponse& response) {
  return delegate_ ? delegate_->decidePolicy(*this, response) : PolicyDecision::allow;
}

void SimWebView::play() {
  if (!pending_) return;
  std::string at = pending_->url;
  pending_.reset();
  for (int hops = 0; hops < 20; ++hops) {
    if (act({at, NavigationAction::Target::mainFrame, false}) == PolicyDecision::cancel) {
      fail({kWebKitErrorDomain, kErrorFrameLoadInterruptedByPolicyChange});
      return;
    }
    const auto found = engine_.pages.find(at);
    if (found == engine_.pages.end()) {
      fail({kURLErrorDomain, kErrorCannotFindHost});
      return;
    }
    const SimPage& page = found->second;
    if (page.error) {
      fail(*page.error);
      return;
    }
    if (page.redirectTo) {
      at = *page.redirectTo;
      continue;
    }
    NavigationResponse response{true, at, page.http ? std::optional<int>(page.status) : std::nullopt, page.showable};
    if (respond(response) == PolicyDecision::cancel) {
      fail({kWebKitErrorDomain, kErrorFrameLoadInterruptedByPolicyChange});
      return;
    }
    url_ = at;
    finish();
    return;
  }
  fail({kURLErrorDomain, -1007});  // too many redirects
}

}  // namespace platform::web
