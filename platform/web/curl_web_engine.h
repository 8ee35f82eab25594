#pragma once
// A web engine without a display, on libcurl's multi interface: it loads the main frame only (no
// sub-frames, scripts or painting), follows redirects by hand so that each one is a navigation
// decision, and reports responses, finishes and failures in a web engine's order. The owner drives
// it from its own loop with `step` (the thread that calls `step` is the one the delegates hear on).
// Headers of the request ride along redirects within its origin and are dropped across origins.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/web_view.h"

namespace platform::web {

class CurlWebView;

class CurlWebEngine final : public WebEngine {
 public:
  struct Options {
    // A PEM file of certificates to trust instead of the system's; none: the system's.
    std::optional<std::string> trustedCertificates;
  };
  CurlWebEngine();
  explicit CurlWebEngine(Options options);
  ~CurlWebEngine() override;

  std::unique_ptr<WebView> makeWebView(const Configuration& configuration) override;

  // Waits up to `timeoutMillis` for network activity, then calls the delegates for what finished.
  // Returns whether any load is still under way.
  bool step(int timeoutMillis);

 private:
  friend class CurlWebView;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL-loading error a curl result stands for (NSURLErrorDomain codes), else the "curl"
// domain with curl's own code.
WebError mapCurlError(int curlCode, int osErrno);

}  // namespace platform::web
