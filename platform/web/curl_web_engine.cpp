#include "platform/web/curl_web_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace platform::web {
namespace {

constexpr int kMaxRedirects = 20;
constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// scheme://host:port, lower-cased, with the default port made explicit.
std::optional<std::string> originOf(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = lower(scheme) + "://" + lower(host) + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool showable(const std::string& contentType) {
  const std::string type = lower(contentType.substr(0, contentType.find(';')));
  const auto trimmed = type.substr(0, type.find_last_not_of(' ') + 1);
  if (trimmed.empty()) return true;  // engines sniff a type that is not declared
  return trimmed.starts_with("text/") || trimmed.starts_with("image/") || trimmed == "application/xhtml+xml" ||
         trimmed == "application/xml" || trimmed == "application/json";
}

}  // namespace

WebError mapCurlError(int curlCode, int osErrno) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH) return {kURLErrorDomain, kErrorNotConnectedToInternet};
      return {kURLErrorDomain, kErrorCannotConnectToHost};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return {kURLErrorDomain, kErrorCannotFindHost};
    case CURLE_OPERATION_TIMEDOUT: return {kURLErrorDomain, kErrorTimedOut};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return {kURLErrorDomain, kErrorSecureConnectionFailed};
    case CURLE_ABORTED_BY_CALLBACK: return {kURLErrorDomain, kErrorCancelled};
    default: return {"curl", curlCode};
  }
}

class CurlWebView final : public WebView {
 public:
  CurlWebView(CurlWebEngine& engine, Configuration configuration)
      : engine_(engine), configuration_(std::move(configuration)) {}
  ~CurlWebView() override;

  void setDelegate(WebViewDelegate* delegate) override { delegate_ = delegate; }
  void load(const Request& request) override;
  void stopLoading() override;
  std::optional<std::string> url() const override { return url_; }
  // Nothing is painted: there is no background to leave out and no window to be occluded.
  bool setDrawsBackground(bool) override { return false; }
  bool setWindowOcclusionDetection(bool) override { return false; }
  void removeFromHost() override {}
  void removeAllUserScripts() override { configuration_.userScript.clear(); }

  // The transfer of this view ended with `result`.
  void completed(CURLcode result);

 private:
  void startHop(const std::string& url);
  void fail(const WebError& error) {
    if (delegate_) delegate_->didFail(*this, error);
  }

  CurlWebEngine& engine_;
  Configuration configuration_;
  WebViewDelegate* delegate_ = nullptr;
  std::optional<std::string> url_;
  // The load under way.
  std::optional<Request> request_;
  std::optional<std::string> requestOrigin_;
  std::string hopURL_;
  int hops_ = 0;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string contentType_;
  size_t bodyBytes_ = 0;
};

struct CurlWebEngine::Impl {
  Options options;
  CURLM* multi = curl_multi_init();
  std::vector<CurlWebView*> active;
};

CurlWebEngine::CurlWebEngine() : CurlWebEngine(Options{}) {}

CurlWebEngine::CurlWebEngine(Options options) : impl_(std::make_unique<Impl>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->options = std::move(options);
}

CurlWebEngine::~CurlWebEngine() { curl_multi_cleanup(impl_->multi); }

std::unique_ptr<WebView> CurlWebEngine::makeWebView(const Configuration& configuration) {
  return std::make_unique<CurlWebView>(*this, configuration);
}

bool CurlWebEngine::step(int timeoutMillis) {
  int running = 0;
  curl_multi_poll(impl_->multi, nullptr, 0, timeoutMillis, nullptr);
  curl_multi_perform(impl_->multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CurlWebView* view = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &view);
    const CURLcode result = msg->data.result;
    // The view may start its next hop (or go away) inside: nothing of `msg` is read after this.
    if (view && std::find(impl_->active.begin(), impl_->active.end(), view) != impl_->active.end()) {
      view->completed(result);
    }
  }
  return !impl_->active.empty();
}

CurlWebView::~CurlWebView() {
  delegate_ = nullptr;
  stopLoading();
}

void CurlWebView::stopLoading() {
  if (easy_) {
    curl_multi_remove_handle(engine_.impl_->multi, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  std::erase(engine_.impl_->active, this);
  request_.reset();
}

void CurlWebView::load(const Request& request) {
  stopLoading();
  if (request.url.starts_with("about:")) {
    url_ = request.url;  // nothing to fetch
    return;
  }
  request_ = request;
  requestOrigin_ = originOf(request.url);
  hops_ = 0;
  engine_.impl_->active.push_back(this);
  NavigationAction action{request.url, NavigationAction::Target::mainFrame, false};
  if (delegate_ && delegate_->decidePolicy(*this, action) == PolicyDecision::cancel) {
    stopLoading();
    fail({kWebKitErrorDomain, kErrorFrameLoadInterruptedByPolicyChange});
    return;
  }
  if (request_) startHop(request.url);
}

void CurlWebView::startHop(const std::string& url) {
  hopURL_ = url;
  contentType_.clear();
  bodyBytes_ = 0;
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request_->timeoutSeconds * 1000));
  if (engine_.impl_->options.trustedCertificates) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, engine_.impl_->options.trustedCertificates->c_str());
  }
  if (request_->ignoresCache) headers_ = curl_slist_append(headers_, "Cache-Control: no-cache");
  // The request's own headers (the bearer among them) stay within its origin.
  if (originOf(url) == requestOrigin_) {
    for (const auto& [name, value] : request_->headers) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* self) -> size_t {
    auto* view = static_cast<CurlWebView*>(self);
    const std::string line(data, size * n);
    if (lower(line).starts_with("content-type:")) {
      auto value = line.substr(13);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of("\r\n \t") + 1);
      view->contentType_ = value;
    }
    return size * n;
  });
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* self) -> size_t {
    auto* view = static_cast<CurlWebView*>(self);
    view->bodyBytes_ += size * n;
    return view->bodyBytes_ > kMaxBodyBytes ? 0 : size * n;  // a page too large ends the load
  });
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_multi_add_handle(engine_.impl_->multi, easy_);
}

void CurlWebView::completed(CURLcode result) {
  long status = 0;
  long osErrno = 0;
  char* redirect = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect);
  const std::string next = redirect ? redirect : "";
  const std::string at = hopURL_;
  curl_multi_remove_handle(engine_.impl_->multi, easy_);
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  curl_slist_free_all(headers_);
  headers_ = nullptr;

  if (result != CURLE_OK) {
    stopLoading();
    fail(mapCurlError(result, static_cast<int>(osErrno)));
    return;
  }
  if (status >= 300 && status < 400 && !next.empty()) {
    if (++hops_ > kMaxRedirects) {
      stopLoading();
      fail({kURLErrorDomain, -1007});  // too many redirects
      return;
    }
    NavigationAction action{next, NavigationAction::Target::mainFrame, false};
    if (delegate_ && delegate_->decidePolicy(*this, action) == PolicyDecision::cancel) {
      stopLoading();
      fail({kWebKitErrorDomain, kErrorFrameLoadInterruptedByPolicyChange});
      return;
    }
    if (request_) startHop(next);
    return;
  }
  NavigationResponse response{true, at, static_cast<int>(status), showable(contentType_)};
  if (delegate_ && delegate_->decidePolicy(*this, response) == PolicyDecision::cancel) {
    stopLoading();
    fail({kWebKitErrorDomain, kErrorFrameLoadInterruptedByPolicyChange});
    return;
  }
  stopLoading();
  url_ = at;
  if (delegate_) delegate_->didFinish(*this);
}

}  // namespace platform::web
