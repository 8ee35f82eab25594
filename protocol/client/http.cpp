#include "protocol/client/http.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "protocol/client/detail/socket.h"
#include "protocol/client/detail/strict_json.h"
#include "protocol/client/detail/text.h"
#include "protocol/session/signal.h"

namespace talpontiq::client::http {
namespace {

using detail::Json;

// The plain-http client's answer, capped like the pinned client's.
struct CurlBody {
  std::string data;
  bool too_long = false;
};

size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* b = static_cast<CurlBody*>(user);
  const size_t len = size * n;
  if (b->data.size() + len > tls::kMaxAnswerBytes) {
    b->too_long = true;
    return 0;  // stops the transfer
  }
  b->data.append(ptr, len);
  return len;
}

std::expected<tls::Response, Error> send_plain(const Url& url, std::string_view method,
                                               std::optional<std::string_view> body, const Options& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return std::unexpected(Error::http("cannot make an HTTP client"));
  CurlBody answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string target = url.str();
  const std::string post(body.value_or(""));
  curl_slist* headers = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.http_timeout.count()));
  // A LAN box's pairing traffic goes to the box, never through a proxy from the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (answer.too_long) {
    return std::unexpected(Error::http("the answer is longer than " + std::to_string(tls::kMaxAnswerBytes) + " bytes"));
  }
  if (rc != CURLE_OK) return std::unexpected(Error::http(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  if (!detail::is_utf8(answer.data)) return std::unexpected(Error::http("the answer's body is not UTF-8"));
  return tls::Response{static_cast<uint16_t>(status), std::move(answer.data)};
}

const Json* string_member(const Json& o, std::string_view key) {
  const Json* v = detail::member(o, key);
  return v && v->is_string() ? v : nullptr;
}

}  // namespace

std::expected<Url, Error> endpoint(const Url& base, std::string_view api_path) {
  const std::string scheme = base.scheme();
  if (scheme != "https" && scheme != "http") return std::unexpected(Error::box_url("unsupported scheme " + scheme));
  auto joined = base.join(api_path);
  if (!joined) return std::unexpected(Error::box_url(joined.error()));
  return std::move(*joined);
}

std::expected<BoxAddress, Error> box_socket_addr(const Url& base) {
  const auto host = base.host();
  if (!host || host->empty()) return std::unexpected(Error::box_url("no host"));
  const auto port = base.port_or_default();
  if (!port) return std::unexpected(Error::box_url("no port"));
  std::string_view name = *host;
  while (!name.empty() && name.front() == '[') name.remove_prefix(1);
  while (!name.empty() && name.back() == ']') name.remove_suffix(1);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(std::string(name).c_str(), std::to_string(*port).c_str(), &hints, &res);
  if (rc != 0) {
    return std::unexpected(rc == EAI_SYSTEM ? Error::network_errno(errno) : Error::network(gai_strerror(rc)));
  }
  std::optional<rtc::SocketAddress> first;
  if (res && (res->ai_family == AF_INET || res->ai_family == AF_INET6)) {
    sockaddr_storage ss{};
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    first = detail::from_sockaddr(ss);
  }
  freeaddrinfo(res);
  if (!first) return std::unexpected(Error::box_url(*host + " has no address"));
  return BoxAddress{*first, *host};
}

std::expected<std::vector<uint8_t>, Error> decode_b64(std::string_view text, std::string_view what) {
  auto bytes = session::signal::decode(text);
  if (!bytes) return std::unexpected(Error::unexpected(what));
  return std::move(*bytes);
}

std::expected<tls::Response, Error> send(const Url& base, const std::optional<tls::CertPin>& pin,
                                         std::string_view method, std::string_view api_path,
                                         std::optional<std::string_view> body, const Options& options) {
  auto url = endpoint(base, api_path);
  if (!url) return std::unexpected(url.error());
  if (base.scheme() == "http") return send_plain(*url, method, body, options);
  if (!pin) return std::unexpected(Error::box_url(std::string(kNeedsPin)));
  auto where = box_socket_addr(base);
  if (!where) return std::unexpected(where.error());
  return tls::request(where->address, where->host, *pin, method, url->path_and_query(), body, options.timeouts,
                      options.diag);
}

Error refusal(const tls::Response& answer) {
  const auto doc = detail::read_json(answer.body);
  const Json* text = doc ? string_member(*doc, "error") : nullptr;
  std::optional<uint64_t> retry_after;
  bool readable = doc && doc->is_object() && text;
  if (readable) {
    if (const Json* r = detail::member(*doc, "retry_after"); r && !r->is_null()) {
      retry_after = detail::as_unsigned(*r);
      readable = retry_after.has_value();
    }
  }
  if (!readable) return Error::refused("unknown", answer.status, std::nullopt);
  return Error::refused(text->get<std::string>(), answer.status, retry_after);
}

std::expected<void, Error> BoxInfo::check_fingerprint(const AuthorityFingerprint& expected, const Diag& diag) const {
  if (fingerprint == expected) return {};
  diag.emit(
      "pontiq.authority_refused", DiagLevel::Warn,
      {{"fingerprint", fingerprint.text()}, {"expected", expected.text()}, {"reason", "box-did-not-prove-the-code"}});
  return std::unexpected(Error::wrong_box(fingerprint));
}

std::expected<BoxInfo, Error> read_info(std::string_view body, const Diag& diag) {
  const auto unreadable = [] { return std::unexpected(Error::unexpected("unreadable JSON")); };
  const auto doc = detail::read_json(body);
  if (!doc || !doc->is_object()) return unreadable();
  const Json* box_id = string_member(*doc, "box_id");
  const Json* room_name = string_member(*doc, "room_name");
  const Json* room_slug = string_member(*doc, "room_slug");
  const Json* authority = detail::member(*doc, "authority");
  const Json* signaling_path = string_member(*doc, "signaling_path");
  const Json* code_digits = detail::member(*doc, "code_digits");
  const Json* scopes = detail::member(*doc, "scopes");
  const Json* roles = detail::member(*doc, "roles");
  if (!box_id || !room_name || !room_slug || !authority || !authority->is_object() || !signaling_path || !code_digits ||
      !scopes || !scopes->is_array()) {
    return unreadable();
  }
  const auto digits = detail::as_unsigned(*code_digits);
  if (!digits || *digits > 255) return unreadable();
  if (roles && !roles->is_boolean()) return unreadable();
  for (const Json& w : *scopes) {
    if (!w.is_string()) return unreadable();
  }
  const Json* kid = string_member(*authority, "kid");
  const Json* public_key = string_member(*authority, "public_key");
  const Json* stated = detail::member(*authority, "fingerprint");
  if (!kid || !public_key || (stated && !stated->is_string() && !stated->is_null())) return unreadable();

  BoxInfo info;
  auto key = decode_b64(public_key->get<std::string>(), "authority key");
  if (!key) return std::unexpected(key.error());
  if (key->size() != 32) return std::unexpected(Error::unexpected("authority key is not 32 bytes"));
  std::copy(key->begin(), key->end(), info.authority_key.begin());
  info.fingerprint = AuthorityFingerprint::of(info.authority_key);

  if (stated && stated->is_string()) {
    const auto named = AuthorityFingerprint::parse(stated->get<std::string>());
    if (!named || !(*named == info.fingerprint)) {
      diag.emit("pontiq.authority_refused", DiagLevel::Warn,
                {{"fingerprint", info.fingerprint.text()}, {"reason", "named-another-fingerprint"}});
      return std::unexpected(Error::wrong_box(info.fingerprint));
    }
  }

  for (const Json& w : *scopes) {
    if (auto s = core::messages::Scope::from_wire(w.get<std::string>())) info.scopes.push_back(*s);
  }
  info.box_id = box_id->get<std::string>();
  info.room_name = room_name->get<std::string>();
  info.room_slug = room_slug->get<std::string>();
  info.authority_kid = kid->get<std::string>();
  info.signaling_path = signaling_path->get<std::string>();
  info.roles = roles && roles->get<bool>();
  info.code_digits = static_cast<uint8_t>(*digits);
  return info;
}

std::expected<BoxInfo, Error> fetch_info(const Url& base, const std::optional<tls::CertPin>& pin,
                                         const Options& options) {
  auto answer = send(base, pin, "GET", "/api/pontiq/info", std::nullopt, options);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(refusal(*answer));
  return read_info(answer->body, options.diag);
}

}  // namespace talpontiq::client::http
