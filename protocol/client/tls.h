#pragma once
// The pinned HTTPS transport: the certificate pin, the pinned TLS connection to the box, and the small
// HTTP/1.1 client that sends one request per connection and reads one answer. Everything blocks the
// calling thread and keeps no state between calls.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tls/pinned_tls.h"
#include "protocol/client/error.h"
#include "protocol/rtc/transport/socket_address.h"
#include "protocol/session/diag.h"

namespace talpontiq::client::tls {

// SHA-256 of the DER encoding of the box's leaf certificate.
class CertPin {
 public:
  // 64 hex digits; spaces, hyphens and colons are dropped first. Else the `Key` kind.
  static std::expected<CertPin, Error> parse(std::string_view text);

  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  // "CertPin(AB:CD:...)".
  std::string debug_string() const;
  bool operator==(const CertPin&) const = default;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// The certificate verifier of a connection: the pin is its only trust decision; the handshake signatures are
// checked by the TLS library's default provider.
struct PinnedCert {
  CertPin pin;
  std::string debug_string() const;
};

// The transport's fixed numbers; tests shorten the time-outs.
struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds write{10000};
};
inline constexpr size_t kMaxAnswerBytes = 262144;

struct Response {
  uint16_t status = 0;
  std::string body;  // valid UTF-8
  bool operator==(const Response&) const = default;
};

using TlsStream = tal::tls::Stream;

// A TLS stream over a connected TCP socket, handshake done. `host` is the URL's host text (an IPv6 literal
// with its brackets). A pin mismatch emits "pontiq.tls_refused" before the handshake fails.
std::expected<TlsStream, Error> connect(const rtc::SocketAddress& address, std::string_view host, const CertPin& pin,
                                        const Timeouts& timeouts = {}, const Diag& diag = {});

// One request on its own connection: "GET" or "POST", the path (with its query), an optional JSON body.
std::expected<Response, Error> request(const rtc::SocketAddress& address, std::string_view host, const CertPin& pin,
                                       std::string_view method, std::string_view path,
                                       std::optional<std::string_view> body, const Timeouts& timeouts = {},
                                       const Diag& diag = {});

std::expected<Response, Error> parse_response(std::span<const uint8_t> answer);
std::expected<std::vector<uint8_t>, Error> dechunk(std::span<const uint8_t> body);

}  // namespace talpontiq::client::tls
