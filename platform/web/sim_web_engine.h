#pragma once
// A scripted web engine for tests. Pages are scripted by URL; a load runs when the test calls
// `play()`, calling the delegate in a real engine's order: a navigation action for the request and
// for every redirect, then the main-frame response, then finish or failure. After every cancelled
// action or response the load fails with the policy interruption (WebKitErrorDomain 102), as
// engines report it. Single-threaded.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/web_view.h"

namespace platform::web {

struct SimPage {
  int status = 200;  // an HTTP response with this status …
  bool http = true;  // … or, when false, a response that is not HTTP (a file, data)
  bool showable = true;
  std::optional<std::string> redirectTo;  // a 302 to this URL instead of a response
  std::optional<WebError> error;          // the load fails with this error instead

  static SimPage answering(int status, bool showable = true) {
    SimPage p;
    p.status = status;
    p.showable = showable;
    return p;
  }
  static SimPage notHttp() {
    SimPage p;
    p.http = false;
    return p;
  }
  static SimPage redirecting(std::string to) {
    SimPage p;
    p.redirectTo = std::move(to);
    return p;
  }
  static SimPage failing(std::string domain, long code) {
    SimPage p;
    p.error = WebError{std::move(domain), code};
    return p;
  }
};

class SimWebView;

class SimWebEngine final : public WebEngine {
 public:
  std::unique_ptr<WebView> makeWebView(const Configuration& configuration) override;

  std::map<std::string, SimPage> pages;  // unknown URLs fail as unreachable hosts
  bool drawsBackgroundSetting = true;    // whether its views have the two optional settings
  bool occlusionSetting = false;

  std::vector<SimWebView*> views;  // every view made, still alive (views unregister themselves)
  size_t viewsMade = 0;
  // What was done to the views, kept after they are gone: "load <url>", "stop", "delegate none",
  // "leave host", "scripts removed".
  std::vector<std::string> events;
};

class SimWebView final : public WebView {
 public:
  SimWebView(SimWebEngine& engine, Configuration configuration);
  ~SimWebView() override;

  void setDelegate(WebViewDelegate* delegate) override {
    delegate_ = delegate;
    if (!delegate) engine_.events.push_back("delegate none");
  }
  void load(const Request& request) override;
  void stopLoading() override {
    pending_.reset();
    engine_.events.push_back("stop");
  }
  std::optional<std::string> url() const override { return url_; }
  bool setDrawsBackground(bool draws) override;
  bool setWindowOcclusionDetection(bool enabled) override;
  void removeFromHost() override {
    inHost_ = false;
    engine_.events.push_back("leave host");
  }
  void removeAllUserScripts() override {
    configuration_.userScript.clear();
    engine_.events.push_back("scripts removed");
  }

  // Runs the pending load to its end.
  void play();
  // Events a page can cause at any time.
  PolicyDecision act(const NavigationAction& action);
  PolicyDecision respond(const NavigationResponse& response);
  void finish() {
    if (delegate_) delegate_->didFinish(*this);
  }
  void fail(const WebError& error) {
    if (delegate_) delegate_->didFail(*this, error);
  }
  void terminateContentProcess() {
    if (delegate_) delegate_->contentProcessDidTerminate(*this);
  }

  const std::vector<Request>& loads() const { return loads_; }
  const Configuration& configuration() const { return configuration_; }
  WebViewDelegate* delegate() const { return delegate_; }
  bool inHost() const { return inHost_; }
  std::optional<bool> drawsBackground() const { return drawsBackground_; }

 private:
  SimWebEngine& engine_;
  Configuration configuration_;
  WebViewDelegate* delegate_ = nullptr;
  std::vector<Request> loads_;
  std::optional<Request> pending_;
  std::optional<std::string> url_;
  bool inHost_ = true;
  std::optional<bool> drawsBackground_;
};

}  // namespace platform::web
