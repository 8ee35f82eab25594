#pragma once
// The product's web view on WebKitGTK: views made with an in-memory data store each, placed as the
// top overlay of a host GtkOverlay, never taking the keyboard focus. Callbacks arrive on the thread
// running GLib's main loop. WebKitGTK's navigation actions do not say which frame they target: the
// view's own load and the main frame's redirects are told apart by the view's main-frame load;
// other actions reach the delegate as `anyFrame`, and a main-frame load that fails is asked about
// again as the main frame's. Responses do say whether they are the main frame's.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/web_view.h"

typedef struct _GError GError;
typedef struct _GTlsCertificate GTlsCertificate;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace platform::web {

class WebKitWebEngine final : public WebEngine {
 public:
  // Each view's web process is ended when it uses more than this (a canvas page at 3840x2160
  // uses about 250 MB), checked this often.
  static constexpr unsigned kWebProcessMemoryLimitMB = 1536;
  static constexpr double kWebProcessKillThreshold = 1.0;  // of the limit
  static constexpr double kMemoryPollSeconds = 2;

  // `host`: a GtkOverlay; it must outlive the views.
  explicit WebKitWebEngine(GtkWidget* host);
  ~WebKitWebEngine() override;
  WebKitWebEngine(const WebKitWebEngine&) = delete;
  WebKitWebEngine& operator=(const WebKitWebEngine&) = delete;
  // Views made later accept this certificate (PEM) for this host, in addition to those the system
  // trusts; verification stays on for everything else. False when the PEM holds no certificate.
  bool trustCertificate(const std::string& pem, const std::string& host);
  std::unique_ptr<WebView> makeWebView(const Configuration& configuration) override;
  // The engine's own view behind a web view this engine made; none for any other view.
  static WebKitWebView* nativeView(WebView& view);

 private:
  GtkWidget* host_;
  std::vector<std::pair<GTlsCertificate*, std::string>> trusted_;
};

// The URL-loading error a GLib or WebKit error stands for, once.
WebError mapGError(const GError* error);

}  // namespace platform::web
