#include "platform/web/webkit_web_engine.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace platform::web {

WebError mapGError(const GError* error) {
  if (!error) return {"unknown", 0};
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return {kURLErrorDomain, kErrorCannotConnectToHost};
      case G_IO_ERROR_HOST_NOT_FOUND: return {kURLErrorDomain, kErrorCannotFindHost};
      case G_IO_ERROR_TIMED_OUT: return {kURLErrorDomain, kErrorTimedOut};
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE: return {kURLErrorDomain, kErrorNotConnectedToInternet};
      case G_IO_ERROR_CANCELLED: return {kURLErrorDomain, kErrorCancelled};
      default: break;
    }
  }
  if (error->domain == G_RESOLVER_ERROR) return {kURLErrorDomain, kErrorCannotFindHost};
  if (error->domain == G_TLS_ERROR) return {kURLErrorDomain, kErrorSecureConnectionFailed};
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return {kURLErrorDomain, kErrorCancelled};
  }
  if (error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    return {kWebKitErrorDomain, kErrorFrameLoadInterruptedByPolicyChange};
  }
  const char* domain = g_quark_to_string(error->domain);
  return {domain && *domain ? domain : "unknown", error->code};
}

namespace {

// The number of redirects WebKit follows before it fails a load.
constexpr int kRedirectLimit = 20;

class WebKitView final : public WebView {
 public:
  WebKitView(GtkWidget* host, const std::vector<std::pair<GTlsCertificate*, std::string>>& trusted,
             const Configuration& configuration)
      : host_(host) {
    content_ = webkit_user_content_manager_new();
    if (!configuration.userScript.empty()) {
      WebKitUserScript* script = webkit_user_script_new(
          configuration.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_media_stream(settings, TRUE);  // asked, then refused below
    WebKitAutoplayPolicy autoplay = WEBKIT_AUTOPLAY_ALLOW;
    if (configuration.gestureGatedMedia == GatedMedia::audio) autoplay = WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND;
    if (configuration.gestureGatedMedia == GatedMedia::all) autoplay = WEBKIT_AUTOPLAY_DENY;
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", autoplay, nullptr);
    // A context of its own over an in-memory store: nothing is shared with other views, and the
    // certificates this engine was told to trust apply to its network session.
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new_ephemeral();
    // A page that allocates without end ends its own web process (heard as a terminated content
    // process) instead of taking the machine's memory.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, WebKitWebEngine::kWebProcessMemoryLimitMB);
    webkit_memory_pressure_settings_set_kill_threshold(memory, WebKitWebEngine::kWebProcessKillThreshold);
    webkit_memory_pressure_settings_set_poll_interval(memory, WebKitWebEngine::kMemoryPollSeconds);
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", store,
                                               "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(store);
    for (const auto& [certificate, forHost] : trusted) {
      webkit_web_context_allow_tls_certificate_for_host(context_, certificate, forHost.c_str());
    }
    widget_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "is-ephemeral", TRUE,
                                      "user-content-manager", content_, "settings", settings, "website-policies",
                                      policies, nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    g_object_ref_sink(widget_);
    // Passive: GTK never gives the view the keyboard focus (neither Tab nor a page asking for it),
    // so no key reaches the page.
    gtk_widget_set_can_focus(widget_, FALSE);
    view_ = WEBKIT_WEB_VIEW(widget_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitView::onDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitView::onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitView::onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitView::onTerminated), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WebKitView::onCreate), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&WebKitView::onPermission), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(host_), widget_);
    gtk_widget_show(widget_);
  }

  ~WebKitView() override {
    cancelTimeout();
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_web_view_stop_loading(view_);
    removeFromHost();
    g_object_unref(widget_);
    g_object_unref(content_);
    g_object_unref(context_);
  }

  void setDelegate(WebViewDelegate* delegate) override { delegate_ = delegate; }
  void load(const Request& request) override {
    failed_ = false;
    timedOut_ = false;
    cancelTimeout();
    // WebKitGTK has no time-out of its own per request: from the moment the load starts (the web
    // and network processes are up) until the main frame's response comes.
    timeoutSeconds_ = request.timeoutSeconds;
    ownLoadPending_ = true;
    WebKitURIRequest* r = webkit_uri_request_new(request.url.c_str());
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(r)) {
      for (const auto& [name, value] : request.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (request.ignoresCache) soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    }
    webkit_web_view_load_request(view_, r);
    g_object_unref(r);
  }
  void stopLoading() override {
    cancelTimeout();
    webkit_web_view_stop_loading(view_);
  }
  std::optional<std::string> url() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? std::optional<std::string>(uri) : std::nullopt;
  }
  bool setDrawsBackground(bool draws) override {
    const GdkRGBA clear{0, 0, 0, 0}, white{1, 1, 1, 1};
    webkit_web_view_set_background_color(view_, draws ? &white : &clear);
    return true;
  }
  bool setWindowOcclusionDetection(bool) override { return false; }
  void removeFromHost() override {
    if (GtkWidget* parent = gtk_widget_get_parent(widget_)) gtk_container_remove(GTK_CONTAINER(parent), widget_);
  }
  void removeAllUserScripts() override { webkit_user_content_manager_remove_all_scripts(content_); }

  WebKitWebView* webView() const { return view_; }

 private:
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 WebKitView* self) {
    PolicyDecision answer = PolicyDecision::allow;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* d = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(d);
      const char* uri = webkit_uri_response_get_uri(response);
      const guint status = webkit_uri_response_get_status_code(response);
      const bool http = uri && (g_str_has_prefix(uri, "http:") || g_str_has_prefix(uri, "https:"));
      NavigationResponse r{static_cast<bool>(webkit_response_policy_decision_is_main_frame_main_resource(d)),
                           uri ? std::optional<std::string>(uri) : std::nullopt,
                           http ? std::optional<int>(static_cast<int>(status)) : std::nullopt,
                           static_cast<bool>(webkit_response_policy_decision_is_mime_type_supported(d))};
      if (r.forMainFrame) self->mainFrameURL_ = r.url;
      if (self->delegate_) answer = self->delegate_->decidePolicy(*self, r);
    } else {
      auto* d = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(d);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      NavigationAction a{uri ? std::optional<std::string>(uri) : std::nullopt,
                         type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                             ? NavigationAction::Target::newWindow
                             : self->targetOf(uri, webkit_navigation_action_is_redirect(action)),
                         false};
      answer = a.target == NavigationAction::Target::newWindow ? PolicyDecision::cancel : PolicyDecision::allow;
      if (a.target == NavigationAction::Target::mainFrame) self->mainFrameURL_ = a.url;
      if (self->delegate_ && a.target != NavigationAction::Target::newWindow) {
        answer = self->delegate_->decidePolicy(*self, a);
      }
    }
    if (answer == PolicyDecision::allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // WebKitGTK's navigation actions do not name their frame; the view's own main-frame load does.
  // Our load's first action carries the URL the view now shows as pending; a redirect of the
  // main frame's provisional load has already moved the view's URL to its target (a sub-frame's
  // redirect never does). Any other action may be either frame's.
  NavigationAction::Target targetOf(const char* uri, bool isRedirect) {
    const char* shown = webkit_web_view_get_uri(view_);
    const bool isShown = uri && shown && g_strcmp0(uri, shown) == 0;
    if (isRedirect) {
      return provisional_ && isShown ? NavigationAction::Target::mainFrame : NavigationAction::Target::subFrame;
    }
    if (ownLoadPending_ && isShown) {
      ownLoadPending_ = false;
      return NavigationAction::Target::mainFrame;
    }
    return NavigationAction::Target::anyFrame;
  }

  void cancelTimeout() {
    if (timeout_) g_source_remove(timeout_);
    timeout_ = 0;
  }

  static gboolean onTimeout(gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->timeout_ = 0;
    self->timedOut_ = true;
    self->failed_ = true;
    webkit_web_view_stop_loading(self->view_);  // its cancellation is not reported: the time-out is
    if (self->delegate_) self->delegate_->didFail(*self, {kURLErrorDomain, kErrorTimedOut});
    return G_SOURCE_REMOVE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, WebKitView* self) {
    if (event == WEBKIT_LOAD_STARTED) {
      self->ownLoadPending_ = false;
      self->provisional_ = true;
      self->redirects_ = 0;
    }
    if (event == WEBKIT_LOAD_REDIRECTED) ++self->redirects_;
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) self->provisional_ = false;
    if (event == WEBKIT_LOAD_STARTED && self->timeoutSeconds_ > 0 && !self->timeout_) {
      self->timeout_ = g_timeout_add(static_cast<guint>(self->timeoutSeconds_ * 1000), &WebKitView::onTimeout, self);
    }
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) self->cancelTimeout();
    if (self->timedOut_) return;
    if (event == WEBKIT_LOAD_FINISHED && !self->failed_ && self->delegate_) self->delegate_->didFinish(*self);
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingURI, GError* error, WebKitView* self) {
    self->cancelTimeout();
    self->provisional_ = false;
    if (self->timedOut_) return TRUE;
    self->failed_ = true;
    // A main-frame target WebKit refused without asking (a redirect to data:), or one first known
    // to be the main frame's now (an action that could have been a sub-frame's): the delegate hears
    // of it as the main frame's navigation before the failure. The load is over whatever it answers.
    if (failingURI && self->delegate_ && (!self->mainFrameURL_ || *self->mainFrameURL_ != failingURI)) {
      self->mainFrameURL_ = failingURI;
      const NavigationAction mainFrame{std::string(failingURI), NavigationAction::Target::mainFrame};
      self->delegate_->decidePolicy(*self, mainFrame);
    }
    WebError mapped = mapGError(error);
    // WebKit's redirect limit fails the load with an error of no domain.
    const char* domain = error ? g_quark_to_string(error->domain) : nullptr;
    if (error && (!domain || !*domain) && self->redirects_ >= kRedirectLimit) {
      mapped = {kURLErrorDomain, kErrorHTTPTooManyRedirects};
    }
    if (self->delegate_) self->delegate_->didFail(*self, mapped);
    return TRUE;  // no error page of the engine's own
  }

  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, WebKitView* self) {
    if (self->delegate_) self->delegate_->contentProcessDidTerminate(*self);
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, WebKitView*) { return nullptr; }

  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, WebKitView*) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  GtkWidget* host_;
  GtkWidget* widget_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebViewDelegate* delegate_ = nullptr;
  bool failed_ = false;
  bool timedOut_ = false;
  // Our own load() has not reached the engine's first decision yet.
  bool ownLoadPending_ = false;
  // The main frame's load is between its start and its commit.
  bool provisional_ = false;
  int redirects_ = 0;
  // The last URL the delegate heard of as the main frame's.
  std::optional<std::string> mainFrameURL_;
  guint timeout_ = 0;
  double timeoutSeconds_ = 0;
};

}  // namespace

WebKitWebEngine::WebKitWebEngine(GtkWidget* host) : host_(host) {}

WebKitWebEngine::~WebKitWebEngine() {
  for (auto& [certificate, forHost] : trusted_) g_object_unref(certificate);
}

bool WebKitWebEngine::trustCertificate(const std::string& pem, const std::string& host) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  if (!certificate) {
    if (error) g_error_free(error);
    return false;
  }
  trusted_.emplace_back(certificate, host);
  return true;
}

WebKitWebView* WebKitWebEngine::nativeView(WebView& view) {
  auto* own = dynamic_cast<WebKitView*>(&view);
  return own ? own->webView() : nullptr;
}

std::unique_ptr<WebView> WebKitWebEngine::makeWebView(const Configuration& configuration) {
  return std::make_unique<WebKitView>(host_, trusted_, configuration);
}

}  // namespace platform::web
