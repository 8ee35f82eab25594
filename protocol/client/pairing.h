#pragma once
// Pairing over the box's HTTP API (grant/start, then grant, around the pairing exchange), the JSON call the
// grant holder's requests share, the check of a grant the box returns, and the signed room requests: accept
// an offer, decline it, renew the grant.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client/client_key.h"
#include "protocol/client/error.h"
#include "protocol/client/grant.h"
#include "protocol/client/http.h"
#include "protocol/core/payloads.h"

namespace talpontiq::client::http {

// The box's authority as its info names it: the key that signs its grants.
struct Authority {
  std::string kid;
  std::array<uint8_t, 32> key{};
};

struct GrantBody {
  std::string grant;  // base64url of the COSE_Sign1 bytes
  std::string hold_id;
  std::vector<std::string> scopes;
  uint64_t expires_at = 0;
  static std::optional<GrantBody> read(std::string_view json);
};

struct GrantStartBody {
  std::string session;
  std::vector<std::string> messages;
  static std::optional<GrantStartBody> read(std::string_view json);
};

struct GrantFinishBody {
  std::string confirm;
  uint64_t slot = 0;
  GrantBody grant;
  static std::optional<GrantFinishBody> read(std::string_view json);
};

struct DeclinedBody {
  bool declined = false;
  static std::optional<DeclinedBody> read(std::string_view json);
};

// "speaker needs mic"; nothing else is checked.
std::expected<void, Error> check_scopes(std::span<const core::messages::Scope> scopes);
// Words that name no scope are skipped; order and repeats kept.
std::vector<core::messages::Scope> scopes_of(std::span<const std::string> words);
std::vector<std::string> scope_names(std::span<const core::messages::Scope> scopes);

// One POST with a JSON body: a 200 answer's body, or the refusal of any other status.
std::expected<std::string, Error> call_raw(const Url& base, const std::optional<tls::CertPin>& pin,
                                           std::string_view path, std::string_view body, const Options& options);

template <typename T>
std::expected<T, Error> call(const Url& base, const std::optional<tls::CertPin>& pin, std::string_view path,
                             std::string_view body, const Options& options = {}) {
  auto answer = call_raw(base, pin, path, body, options);
  if (!answer) return std::unexpected(answer.error());
  auto read = T::read(*answer);
  if (!read) return std::unexpected(Error::unexpected("unreadable JSON"));
  return std::move(*read);
}

// The grant checked against the authority and this client's key; its role (owner when it names none).
std::expected<core::messages::Role, Error> signed_role(const Authority& authority, const ClientKey& key,
                                                       std::span<const uint8_t> grant);
// The same check, giving the verified grant itself.
std::expected<core::messages::HoldGrant, Error> signed_grant(const Authority& authority, const ClientKey& key,
                                                             std::span<const uint8_t> grant);

// The `Grant` record of an answer. Hold id, scopes and expiry come from `inside` (the grant the answer
// carries, as read from its signed bytes), never from the unsigned JSON beside it; a JSON value that says
// otherwise is ignored with the diagnostic "pontiq.grant_answer_differs".
std::expected<Grant, Error> grant_of(GrantBody body, const core::messages::HoldGrant& inside, core::messages::Role role,
                                     const Diag& diag = {});

// Pairing. `options.entropy` draws the seed.
std::expected<Grant, Error> request_grant(const Url& base, const std::optional<tls::CertPin>& pin,
                                          std::string_view code, const ClientKey& key,
                                          std::span<const core::messages::Scope> scopes, const Options& options = {});
std::expected<Grant, Error> request_grant_for(const Url& base, const std::optional<tls::CertPin>& pin,
                                              const Authority& authority, std::string_view code, const ClientKey& key,
                                              std::span<const core::messages::Scope> scopes,
                                              const Options& options = {});
std::expected<Grant, Error> request_grant_with_roles(const Url& base, const std::optional<tls::CertPin>& pin,
                                                     const Authority& authority, std::string_view code,
                                                     const ClientKey& key,
                                                     std::span<const core::messages::Scope> scopes,
                                                     const Options& options = {});
std::expected<Grant, Error> request_grant_unchecked(const Url& base, const std::optional<tls::CertPin>& pin,
                                                    const Authority& authority, std::string_view code,
                                                    const ClientKey& key, std::span<const core::messages::Scope> scopes,
                                                    const Options& options = {});
std::expected<Grant, Error> exchange_grant(const Url& base, const std::optional<tls::CertPin>& pin,
                                           const Authority& authority, std::string_view code, const ClientKey& key,
                                           std::span<const core::messages::Scope> scopes, bool roles,
                                           const Options& options = {});

// The signed bytes of accept-room (with the scope words) or decline-room (with none).
std::vector<uint8_t> answer_message(std::string_view label, std::span<const uint8_t> grant, uint64_t ts, uint64_t offer,
                                    std::span<const std::string> words);

std::expected<Grant, Error> accept_room(const Url& base, const std::optional<tls::CertPin>& pin,
                                        const Authority& authority, const Grant& current, const ClientKey& key,
                                        uint64_t offer, std::span<const core::messages::Scope> scopes, uint64_t ts,
                                        const Options& options = {});
std::expected<void, Error> decline_room(const Url& base, const std::optional<tls::CertPin>& pin, const Grant& current,
                                        const ClientKey& key, uint64_t offer, uint64_t ts, const Options& options = {});
std::expected<Grant, Error> renew_grant(const Url& base, const std::optional<tls::CertPin>& pin, const Grant& current,
                                        const ClientKey& key, uint64_t ts, const Options& options = {});

// Whole seconds since 1970 from a wall clock reading in nanoseconds; 0 before 1970.
uint64_t unix_seconds(int64_t wall_nanos);

}  // namespace talpontiq::client::http
