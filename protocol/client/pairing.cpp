#include "protocol/client/pairing.h"

#include <algorithm>
#include <limits>

#include "base/json_string.h"
#include "protocol/client/detail/strict_json.h"
#include "protocol/core/cose.h"
#include "protocol/core/keys.h"
#include "protocol/core/pake.h"
#include "protocol/core/verify.h"
#include "protocol/session/signal.h"

namespace talpontiq::client::http {
namespace {

using core::messages::Role;
using core::messages::Scope;
using detail::Json;

std::string b64(std::span<const uint8_t> bytes) {
  return session::signal::encode(bytes);
}

void append_string(std::string& out, std::string_view s) {
  tal::base::appendJsonString(out, s);
}

void append_strings(std::string& out, std::span<const std::string> items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_string(out, items[i]);
  }
  out.push_back(']');
}

const Json* typed(const Json& o, std::string_view key, Json::value_t type) {
  const Json* v = detail::member(o, key);
  return v && v->type() == type ? v : nullptr;
}

std::optional<std::vector<std::string>> strings(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<GrantBody> grant_body_of(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const Json* grant = typed(doc, "grant", Json::value_t::string);
  const Json* hold_id = typed(doc, "hold_id", Json::value_t::string);
  auto scopes = strings(detail::member(doc, "scopes"));
  const Json* expires = detail::member(doc, "expires_at");
  const auto expires_at = expires ? detail::as_unsigned(*expires) : std::nullopt;
  if (!grant || !hold_id || !scopes || !expires_at) return std::nullopt;
  return GrantBody{grant->get<std::string>(), hold_id->get<std::string>(), std::move(*scopes), *expires_at};
}

Error wrong_box(const Authority& authority, const Diag& diag) {
  const auto fp = AuthorityFingerprint::of(authority.key);
  diag.emit("pontiq.authority_refused", DiagLevel::Warn,
            {{"fingerprint", fp.text()}, {"reason", "box-did-not-prove-the-code"}});
  return Error::wrong_box(fp);
}

// The key's signature over `message`, or the key kind when an outside signer declines.
std::expected<Signature64, Error> sign(const ClientKey& key, std::span<const uint8_t> message) {
  auto sig = key.sign(message);
  if (!sig) return std::unexpected(Error::key("the client key would not sign"));
  return *sig;
}

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// grant, ts, signature, then the request's own keys (already written, each starting with a comma).
std::string signed_body(std::span<const uint8_t> grant, uint64_t ts, const Signature64& sig, std::string_view rest) {
  std::string body = "{\"grant\":";
  append_string(body, b64(grant));
  body += ",\"ts\":" + std::to_string(ts) + ",\"signature\":";
  append_string(body, b64(sig));
  body += rest;
  body.push_back('}');
  return body;
}

// A grant read strictly from its signed bytes, without checking who signed it.
std::optional<core::messages::HoldGrant> read_grant(std::span<const uint8_t> bytes) {
  auto s = core::cose::parse(bytes, core::cose::Algorithm::Ed25519, core::cose::kHoldGrantType);
  if (!s) return std::nullopt;
  auto g = core::messages::HoldGrant::from_payload(std::move(s->fields), s->payload);
  if (!g) return std::nullopt;
  return std::move(*g);
}

}  // namespace

std::optional<GrantBody> GrantBody::read(std::string_view json) {
  auto doc = detail::read_json(json);
  return doc ? grant_body_of(*doc) : std::nullopt;
}

std::optional<GrantStartBody> GrantStartBody::read(std::string_view json) {
  auto doc = detail::read_json(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* session = typed(*doc, "session", Json::value_t::string);
  auto messages = strings(detail::member(*doc, "messages"));
  if (!session || !messages) return std::nullopt;
  return GrantStartBody{session->get<std::string>(), std::move(*messages)};
}

std::optional<GrantFinishBody> GrantFinishBody::read(std::string_view json) {
  auto doc = detail::read_json(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* confirm = typed(*doc, "confirm", Json::value_t::string);
  const Json* slot = detail::member(*doc, "slot");
  const auto slot_value = slot ? detail::as_unsigned(*slot) : std::nullopt;
  auto grant = grant_body_of(*doc);
  if (!confirm || !slot_value || !grant) return std::nullopt;
  return GrantFinishBody{confirm->get<std::string>(), *slot_value, std::move(*grant)};
}

std::optional<DeclinedBody> DeclinedBody::read(std::string_view json) {
  auto doc = detail::read_json(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* declined = typed(*doc, "declined", Json::value_t::boolean);
  if (!declined) return std::nullopt;
  return DeclinedBody{declined->get<bool>()};
}

std::expected<void, Error> check_scopes(std::span<const Scope> scopes) {
  const bool speaker = std::find(scopes.begin(), scopes.end(), Scope::Speaker) != scopes.end();
  const bool mic = std::find(scopes.begin(), scopes.end(), Scope::Mic) != scopes.end();
  if (speaker && !mic) return std::unexpected(Error::invalid_scopes("speaker needs mic"));
  return {};
}

std::vector<Scope> scopes_of(std::span<const std::string> words) {
  std::vector<Scope> out;
  for (const auto& w : words) {
    if (auto s = Scope::from_wire(w)) out.push_back(*s);
  }
  return out;
}

std::vector<std::string> scope_names(std::span<const Scope> scopes) {
  std::vector<std::string> out;
  for (Scope s : scopes) out.emplace_back(s.as_str());
  return out;
}

std::expected<std::string, Error> call_raw(const Url& base, const std::optional<tls::CertPin>& pin,
                                           std::string_view path, std::string_view body, const Options& options) {
  auto answer = send(base, pin, "POST", path, body, options);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(refusal(*answer));
  return std::move(answer->body);
}

std::expected<core::messages::HoldGrant, Error> signed_grant(const Authority& authority, const ClientKey& key,
                                                             std::span<const uint8_t> grant) {
  auto trusted = core::keys::TrustedKey::create(authority.kid, authority.key);
  if (!trusted) return std::unexpected(Error::key(core::error::describe(trusted.error())));
  const core::keys::TrustedCloudKeys set(std::move(*trusted));
  auto checked =
      core::verify::ClientHandshake::create(set, core::cbor::Bytes(grant.begin(), grant.end()), key.public_key(),
                                            core::messages::Fp32{}, core::messages::Nonce16{});
  if (!checked) return std::unexpected(Error::unexpected("the grant is not the authority's, for this key"));
  return checked->grant();
}

std::expected<Role, Error> signed_role(const Authority& authority, const ClientKey& key,
                                       std::span<const uint8_t> grant) {
  auto g = signed_grant(authority, key, grant);
  if (!g) return std::unexpected(g.error());
  return g->role.value_or(Role::Owner);
}

std::expected<Grant, Error> grant_of(GrantBody body, const core::messages::HoldGrant& inside, Role role,
                                     const Diag& diag) {
  auto bytes = decode_b64(body.grant, "grant");
  if (!bytes) return std::unexpected(Error::unexpected("grant"));
  Grant g;
  g.grant = std::move(*bytes);
  g.hold_id = inside.hold_id;
  g.scopes = inside.scopes.members();
  g.role = role;
  g.expires_at = inside.exp;
  const auto differs = [&](std::string_view field) {
    diag.emit("pontiq.grant_answer_differs", DiagLevel::Warn, {{"field", std::string(field)}});
  };
  if (body.hold_id != inside.hold_id) differs("hold_id");
  const auto answered = scopes_of(body.scopes);
  core::messages::ScopeSet answered_set;
  for (Scope s : answered) answered_set.insert(s);
  if (answered_set != inside.scopes || answered.size() != body.scopes.size() || answered.size() != g.scopes.size()) {
    differs("scopes");
  }
  if (body.expires_at != inside.exp) differs("expires_at");
  return g;
}

std::expected<Grant, Error> exchange_grant(const Url& base, const std::optional<tls::CertPin>& pin,
                                           const Authority& authority, std::string_view code, const ClientKey& key,
                                           std::span<const Scope> scopes, bool roles, const Options& options) {
  core::pake::Key32 seed{};
  if (!options.entropy || !options.entropy(seed)) return std::unexpected(Error::key("no randomness"));
  auto pending = core::pake::client_start(seed, core::cbor::as_bytes(code), key.public_key(), authority.key);
  std::fill(seed.begin(), seed.end(), 0);
  const std::vector<std::string> words = scope_names(scopes);

  std::string start = "{\"client_public_key\":";
  append_string(start, b64(key.public_key()));
  start += ",\"scopes\":";
  append_strings(start, words);
  start += ",\"messages\":";
  append_strings(start, std::vector<std::string>{b64(pending.messages[0]), b64(pending.messages[1])});
  if (roles) start += ",\"roles\":true";
  start.push_back('}');

  auto started = call<GrantStartBody>(base, pin, "/api/pontiq/grant/start", start, options);
  if (!started) return std::unexpected(started.error());
  auto session_bytes = decode_b64(started->session, "PAKE session");
  if (!session_bytes) return std::unexpected(session_bytes.error());
  if (session_bytes->size() != 16) return std::unexpected(Error::unexpected("PAKE session is not 16 bytes"));
  core::pake::SessionId session_id{};
  std::copy(session_bytes->begin(), session_bytes->end(), session_id.begin());
  std::vector<core::cbor::Bytes> box_messages;
  for (const auto& m : started->messages) {
    auto decoded = decode_b64(m, "PAKE message");
    if (!decoded) return std::unexpected(decoded.error());
    box_messages.push_back(std::move(*decoded));
  }
  for (const auto& m : box_messages) {
    if (m.size() != 33) return std::unexpected(Error::unexpected("PAKE message is not 33 bytes"));
  }
  auto proof = std::move(pending).confirm(session_id, words, box_messages);
  if (!proof) return std::unexpected(wrong_box(authority, options.diag));

  std::vector<std::string> confirmations;
  for (const auto& c : proof->confirmations) confirmations.push_back(b64(c));
  std::string finish = "{\"session\":";
  append_string(finish, started->session);
  finish += ",\"confirm\":";
  append_strings(finish, confirmations);
  finish.push_back('}');

  auto finished = call<GrantFinishBody>(base, pin, "/api/pontiq/grant", finish, options);
  if (!finished) return std::unexpected(finished.error());
  auto box_proof = decode_b64(finished->confirm, "PAKE confirmation");
  if (!box_proof) return std::unexpected(box_proof.error());
  auto grant = decode_b64(finished->grant.grant, "grant");
  if (!grant) return std::unexpected(grant.error());
  if (finished->slot > std::numeric_limits<size_t>::max() ||
      !proof->verify_box(static_cast<size_t>(finished->slot), *grant, *box_proof)) {
    return std::unexpected(wrong_box(authority, options.diag));
  }
  auto inside = signed_grant(authority, key, *grant);
  if (!inside) return std::unexpected(inside.error());
  return grant_of(std::move(finished->grant), *inside, inside->role.value_or(Role::Owner), options.diag);
}

std::expected<Grant, Error> request_grant(const Url& base, const std::optional<tls::CertPin>& pin,
                                          std::string_view code, const ClientKey& key, std::span<const Scope> scopes,
                                          const Options& options) {
  if (auto ok = check_scopes(scopes); !ok) return std::unexpected(ok.error());
  auto info = fetch_info(base, pin, options);
  if (!info) return std::unexpected(info.error());
  return exchange_grant(base, pin, Authority{info->authority_kid, info->authority_key}, code, key, scopes, false,
                        options);
}

std::expected<Grant, Error> request_grant_for(const Url& base, const std::optional<tls::CertPin>& pin,
                                              const Authority& authority, std::string_view code, const ClientKey& key,
                                              std::span<const Scope> scopes, const Options& options) {
  if (auto ok = check_scopes(scopes); !ok) return std::unexpected(ok.error());
  return exchange_grant(base, pin, authority, code, key, scopes, false, options);
}

std::expected<Grant, Error> request_grant_with_roles(const Url& base, const std::optional<tls::CertPin>& pin,
                                                     const Authority& authority, std::string_view code,
                                                     const ClientKey& key, std::span<const Scope> scopes,
                                                     const Options& options) {
  if (auto ok = check_scopes(scopes); !ok) return std::unexpected(ok.error());
  return exchange_grant(base, pin, authority, code, key, scopes, true, options);
}

std::expected<Grant, Error> request_grant_unchecked(const Url& base, const std::optional<tls::CertPin>& pin,
                                                    const Authority& authority, std::string_view code,
                                                    const ClientKey& key, std::span<const Scope> scopes,
                                                    const Options& options) {
  return exchange_grant(base, pin, authority, code, key, scopes, false, options);
}

std::vector<uint8_t> answer_message(std::string_view label, std::span<const uint8_t> grant, uint64_t ts, uint64_t offer,
                                    std::span<const std::string> words) {
  std::vector<uint8_t> out(label.begin(), label.end());
  out.insert(out.end(), grant.begin(), grant.end());
  put_be(out, ts, 8);
  put_be(out, offer, 8);
  for (const auto& w : words) {
    put_be(out, w.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : w.size(), 4);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

std::expected<Grant, Error> accept_room(const Url& base, const std::optional<tls::CertPin>& pin,
                                        const Authority& authority, const Grant& current, const ClientKey& key,
                                        uint64_t offer, std::span<const Scope> scopes, uint64_t ts,
                                        const Options& options) {
  if (auto ok = check_scopes(scopes); !ok) return std::unexpected(ok.error());
  const std::vector<std::string> words = scope_names(scopes);
  auto sig = sign(key, answer_message(core::pake::kRoomAcceptLabel, current.grant, ts, offer, words));
  if (!sig) return std::unexpected(sig.error());
  std::string rest = ",\"offer\":" + std::to_string(offer) + ",\"scopes\":";
  append_strings(rest, words);
  auto answer =
      call<GrantBody>(base, pin, "/api/pontiq/accept-room", signed_body(current.grant, ts, *sig, rest), options);
  if (!answer) return std::unexpected(answer.error());
  auto bytes = decode_b64(answer->grant, "grant");
  if (!bytes) return std::unexpected(Error::unexpected("grant"));
  auto inside = signed_grant(authority, key, *bytes);
  if (!inside) return std::unexpected(inside.error());
  if (inside->role.value_or(Role::Owner) != Role::Owner) {
    return std::unexpected(Error::unexpected("the room was taken but the grant is not an owner's"));
  }
  return grant_of(std::move(*answer), *inside, Role::Owner, options.diag);
}

std::expected<void, Error> decline_room(const Url& base, const std::optional<tls::CertPin>& pin, const Grant& current,
                                        const ClientKey& key, uint64_t offer, uint64_t ts, const Options& options) {
  auto sig = sign(key, answer_message(core::pake::kRoomDeclineLabel, current.grant, ts, offer, {}));
  if (!sig) return std::unexpected(sig.error());
  const std::string rest = ",\"offer\":" + std::to_string(offer);
  auto answer =
      call<DeclinedBody>(base, pin, "/api/pontiq/decline-room", signed_body(current.grant, ts, *sig, rest), options);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->declined) return std::unexpected(Error::unexpected("the box did not say it declined"));
  return {};
}

std::expected<Grant, Error> renew_grant(const Url& base, const std::optional<tls::CertPin>& pin, const Grant& current,
                                        const ClientKey& key, uint64_t ts, const Options& options) {
  std::vector<uint8_t> message(core::pake::kRenewLabel.begin(), core::pake::kRenewLabel.end());
  message.insert(message.end(), current.grant.begin(), current.grant.end());
  put_be(message, ts, 8);
  auto sig = sign(key, message);
  if (!sig) return std::unexpected(sig.error());
  auto answer = call<GrantBody>(base, pin, "/api/pontiq/renew", signed_body(current.grant, ts, *sig, ""), options);
  if (!answer) return std::unexpected(answer.error());
  auto bytes = decode_b64(answer->grant, "grant");
  if (!bytes) return std::unexpected(Error::unexpected("grant"));
  // Who signed it is the session's check when it adopts the grant; its fields are read from it here.
  auto inside = read_grant(*bytes);
  if (!inside) return std::unexpected(Error::unexpected("grant"));
  return grant_of(std::move(*answer), *inside, current.role, options.diag);
}

uint64_t unix_seconds(int64_t wall_nanos) {
  return wall_nanos < 0 ? 0 : static_cast<uint64_t>(wall_nanos / 1'000'000'000);
}

}  // namespace talpontiq::client::http
