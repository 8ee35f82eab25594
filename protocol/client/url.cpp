#include "protocol/client/url.h"

#include <curl/curl.h>

#include <utility>

namespace talpontiq::client {
namespace {

CURLU* h(void* p) {
  return static_cast<CURLU*>(p);
}

// Schemes curl does not know (ws without its WebSocket support, ftp for a refusal) are still URLs to us.
constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;

// The box's API takes no credentials: a user name or password written into its URL is dropped, so
// libcurl never sends them (as Basic authorization, in clear on http) and no request or text shows
// them. Done on the parser's own reading, which takes looser spellings ("http:/u:p@host") as a login too.
CURLUcode drop_login(CURLU* u) {
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (const CURLUcode rc = curl_url_set(u, part, nullptr, 0); rc != CURLUE_OK) return rc;
  }
  return CURLUE_OK;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), kFlags);
  if (rc == CURLUE_OK) rc = drop_login(u);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  return Url(u);
}

Url::Url(const Url& other) : handle_(other.handle_ ? curl_url_dup(h(other.handle_)) : nullptr) {}
Url& Url::operator=(const Url& other) {
  if (this != &other) {
    Url copy(other);
    std::swap(handle_, copy.handle_);
  }
  return *this;
}
Url::Url(Url&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
Url& Url::operator=(Url&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}
Url::~Url() {
  if (handle_) curl_url_cleanup(h(handle_));
}

std::optional<std::string> Url::part(int which, unsigned flags) const {
  if (!handle_) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(h(handle_), static_cast<CURLUPart>(which), &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string Url::scheme() const {
  return part(CURLUPART_SCHEME).value_or("");
}
std::optional<std::string> Url::host() const {
  return part(CURLUPART_HOST);
}

std::optional<uint16_t> Url::port() const {
  const auto p = part(CURLUPART_PORT);
  if (!p) return std::nullopt;
  unsigned long v = 0;
  for (char c : *p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<uint16_t> Url::port_or_default() const {
  if (auto p = port()) return p;
  const std::string s = scheme();
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return std::nullopt;
}

std::string Url::path() const {
  auto p = part(CURLUPART_PATH);
  return p && !p->empty() ? *p : "/";
}

std::string Url::path_and_query() const {
  std::string target = path();
  if (auto q = part(CURLUPART_QUERY)) target += "?" + *q;
  return target;
}

std::string Url::str() const {
  return part(CURLUPART_URL, kFlags).value_or("");
}

std::expected<Url, std::string> Url::join(std::string_view reference) const {
  Url copy(*this);
  if (!copy.handle_) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(h(copy.handle_), CURLUPART_URL, std::string(reference).c_str(), kFlags);
  if (rc == CURLUE_OK) rc = drop_login(h(copy.handle_));
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  return copy;
}

bool Url::set_scheme(std::string_view scheme) {
  return handle_ && curl_url_set(h(handle_), CURLUPART_SCHEME, std::string(scheme).c_str(), kFlags) == CURLUE_OK;
}

bool Url::set_path(std::string_view path) {
  return handle_ && curl_url_set(h(handle_), CURLUPART_PATH, std::string(path).c_str(), 0) == CURLUE_OK;
}

}  // namespace talpontiq::client
