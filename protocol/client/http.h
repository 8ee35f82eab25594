#pragma once
// The box's HTTP API as the client calls it: request URLs and the box's address, the transport rule (https
// pinned to the box's certificate, or plain http), refusals, base64url fields and the box's description.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client/client_key.h"
#include "protocol/client/error.h"
#include "protocol/client/tls.h"
#include "protocol/client/url.h"
#include "protocol/core/payloads.h"
#include "protocol/rtc/transport/socket_address.h"
#include "protocol/session/diag.h"

namespace talpontiq::client::http {

inline constexpr std::string_view kNeedsPin =
    "an https:// box needs its certificate pin (the SHA-256 dovrel doctor prints)";

// How a call reaches the box. The defaults are the transport's fixed numbers; tests shorten them.
struct Options {
  tls::Timeouts timeouts;
  std::chrono::milliseconds http_timeout{10000};  // plain http: one overall time-out per request
  Diag diag;
  EntropySource entropy = os_entropy;  // pairing seeds
};

// The API path resolved against the base URL; only http and https bases are accepted.
std::expected<Url, Error> endpoint(const Url& base, std::string_view api_path);

struct BoxAddress {
  rtc::SocketAddress address;  // the resolver's first answer
  std::string host;            // as the URL writes it (an IPv6 literal keeps its brackets)
};
std::expected<BoxAddress, Error> box_socket_addr(const Url& base);

// Unpadded URL-safe base64, strictly; a failure is the unexpected kind with `what` as its text.
std::expected<std::vector<uint8_t>, Error> decode_b64(std::string_view text, std::string_view what);

// One exchange by the transport rule: https through the pinned client (a pin is required), http through
// the plain client. Every status is an answer.
std::expected<tls::Response, Error> send(const Url& base, const std::optional<tls::CertPin>& pin,
                                         std::string_view method, std::string_view api_path,
                                         std::optional<std::string_view> body, const Options& options = {});

// The refused kind for an answer other than the expected one: the ErrorBody's text and retry-after, or
// "unknown" when the body is not an ErrorBody.
Error refusal(const tls::Response& answer);

struct BoxInfo {
  std::string box_id;
  std::string room_name;
  std::string room_slug;
  std::string authority_kid;
  std::array<uint8_t, 32> authority_key{};
  std::string signaling_path;
  std::vector<core::messages::Scope> scopes;  // in the order received, unknown words dropped
  AuthorityFingerprint fingerprint;           // computed from the key, never the box's own text
  bool roles = false;
  uint8_t code_digits = 0;

  // Success, or the wrong-box kind (and a warning event) when the box's fingerprint is not `expected`.
  std::expected<void, Error> check_fingerprint(const AuthorityFingerprint& expected, const Diag& diag = {}) const;
};

// Reads a 200 answer's body as the box's description (the steps after the status).
std::expected<BoxInfo, Error> read_info(std::string_view body, const Diag& diag = {});

// GET /api/pontiq/info.
std::expected<BoxInfo, Error> fetch_info(const Url& base, const std::optional<tls::CertPin>& pin,
                                         const Options& options = {});

}  // namespace talpontiq::client::http
