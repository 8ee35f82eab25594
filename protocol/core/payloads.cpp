#include "protocol/core/payloads.h"

#include <algorithm>

#include "protocol/core/detail/decode_util.h"

namespace talpontiq::core::messages {

using cbor::MapWriter;

using detail::malformed;
using detail::same;
#define TAKE TALPONTIQ_TAKE

std::optional<ScopeSet> ScopeSet::from_wire(const std::vector<std::string>& words) {
  ScopeSet set;
  for (const auto& w : words) {
    auto s = Scope::from_wire(w);
    if (!s || set.contains(*s)) return std::nullopt;
    set.insert(*s);
  }
  return set;
}

std::vector<Scope> ScopeSet::members() const {
  std::vector<Scope> out;
  for (uint8_t i = 0; i < Scope::kWords.size(); ++i) {
    if (bits_ & (1u << i)) out.emplace_back(static_cast<Scope::Value>(i));
  }
  return out;
}

std::vector<std::string_view> ScopeSet::words() const {
  std::vector<std::string_view> out;
  for (Scope s : members()) out.push_back(s.as_str());
  return out;
}

Bytes HoldGrant::to_payload() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_text(w.value_slot("hold_id"), hold_id);
  cbor::write_text(w.value_slot("box_id"), box_id);
  cbor::write_bytes(w.value_slot("box_fp"), box_fp);
  cbor::write_bytes(w.value_slot("client_fp"), client_fp);
  w.text_array("scopes", scopes.words());
  cbor::write_text(w.value_slot("context"), context.as_str());
  cbor::write_uint(w.value_slot("epoch"), epoch);
  cbor::write_uint(w.value_slot("iat"), iat);
  cbor::write_uint(w.value_slot("exp"), exp);
  if (offline_cap) cbor::write_uint(w.value_slot("offline_cap"), *offline_cap);
  if (role) cbor::write_text(w.value_slot("role"), role->as_str());
  return std::move(w).finish();
}

std::expected<HoldGrant, DecodeError> HoldGrant::from_payload(cbor::Fields f, ByteView payload) {
  HoldGrant g;
  TAKE(hold_id, f.text("hold_id"));
  TAKE(box_id, f.text("box_id"));
  TAKE(box_fp, f.fixed<32>("box_fp"));
  TAKE(client_fp, f.fixed<32>("client_fp"));
  TAKE(scope_words, f.text_array("scopes"));
  auto scopes = ScopeSet::from_wire(scope_words);
  if (!scopes) return malformed();
  TAKE(context_word, f.text("context"));
  auto context = Context::from_wire(context_word);
  if (!context) return malformed();
  TAKE(epoch, f.uint("epoch"));
  TAKE(iat, f.uint("iat"));
  TAKE(exp, f.uint("exp"));
  TAKE(offline_cap, f.opt_uint("offline_cap"));
  TAKE(role_word, f.opt_text("role"));
  std::optional<Role> role;
  if (role_word) {
    role = Role::from_wire(*role_word);
    if (!role) return malformed();
  }
  if (!f.empty() || scopes->empty() || exp < iat) return malformed();
  g.hold_id = std::move(hold_id);
  g.box_id = std::move(box_id);
  g.box_fp = box_fp;
  g.client_fp = client_fp;
  g.scopes = *scopes;
  g.context = *context;
  g.epoch = epoch;
  g.iat = iat;
  g.exp = exp;
  g.offline_cap = offline_cap;
  g.role = role;
  if (!same(g.to_payload(), payload)) return malformed();
  return g;
}

std::expected<HoldGrant, DecodeError> HoldGrant::decode(ByteView payload) {
  TAKE(f, cbor::Fields::versioned(payload));
  return from_payload(std::move(f), payload);
}

Bytes BoxCert::to_payload() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_text(w.value_slot("box_id"), box_id);
  cbor::write_text(w.value_slot("room_slug"), room_slug);
  cbor::write_bytes(w.value_slot("box_pub"), box_pub);
  cbor::write_uint(w.value_slot("nbf"), nbf);
  cbor::write_uint(w.value_slot("exp"), exp);
  return std::move(w).finish();
}

std::expected<BoxCert, DecodeError> BoxCert::from_payload(cbor::Fields f, ByteView payload) {
  TAKE(box_id, f.text("box_id"));
  TAKE(room_slug, f.text("room_slug"));
  TAKE(box_pub, f.fixed<32>("box_pub"));
  TAKE(nbf, f.uint("nbf"));
  TAKE(exp, f.uint("exp"));
  if (!f.empty() || exp < nbf) return malformed();
  BoxCert c{std::move(box_id), std::move(room_slug), box_pub, nbf, exp};
  if (!same(c.to_payload(), payload)) return malformed();
  return c;
}

std::expected<BoxCert, DecodeError> BoxCert::decode(ByteView payload) {
  TAKE(f, cbor::Fields::versioned(payload));
  return from_payload(std::move(f), payload);
}

Bytes Hello::to_payload() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_bytes(w.value_slot("grant"), grant);
  cbor::write_bytes(w.value_slot("client_pub"), client_pub);
  cbor::write_bytes(w.value_slot("dtls_fp"), dtls_fp);
  cbor::write_bytes(w.value_slot("nonce_c"), nonce_c);
  cbor::write_uint(w.value_slot("ts"), ts);
  return std::move(w).finish();
}

std::expected<Hello, DecodeError> Hello::from_payload(cbor::Fields f, ByteView payload) {
  TAKE(grant, f.bytes("grant"));
  TAKE(client_pub, f.fixed<65>("client_pub"));
  TAKE(dtls_fp, f.fixed<32>("dtls_fp"));
  TAKE(nonce_c, f.fixed<16>("nonce_c"));
  TAKE(ts, f.uint("ts"));
  if (!f.empty()) return malformed();
  Hello h{std::move(grant), client_pub, dtls_fp, nonce_c, ts};
  if (!same(h.to_payload(), payload)) return malformed();
  return h;
}

std::expected<Hello, DecodeError> Hello::decode(ByteView payload) {
  TAKE(f, cbor::Fields::versioned(payload));
  return from_payload(std::move(f), payload);
}

Bytes Welcome::to_payload() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_bytes(w.value_slot("box_cert"), box_cert);
  cbor::write_bytes(w.value_slot("dtls_fp"), dtls_fp);
  cbor::write_bytes(w.value_slot("nonce_c"), nonce_c);
  cbor::write_bytes(w.value_slot("nonce_b"), nonce_b);
  cbor::write_text(w.value_slot("hold_id"), hold_id);
  cbor::write_bytes(w.value_slot("client_fp"), client_fp);
  w.text_array("granted", granted.words());
  return std::move(w).finish();
}

std::expected<Welcome, DecodeError> Welcome::from_payload(cbor::Fields f, ByteView payload) {
  TAKE(box_cert, f.bytes("box_cert"));
  TAKE(dtls_fp, f.fixed<32>("dtls_fp"));
  TAKE(nonce_c, f.fixed<16>("nonce_c"));
  TAKE(nonce_b, f.fixed<16>("nonce_b"));
  TAKE(hold_id, f.text("hold_id"));
  TAKE(client_fp, f.fixed<32>("client_fp"));
  TAKE(granted_words, f.text_array("granted"));
  auto granted = ScopeSet::from_wire(granted_words);
  if (!granted || !f.empty()) return malformed();
  Welcome w{std::move(box_cert), dtls_fp, nonce_c, nonce_b, std::move(hold_id), client_fp, *granted};
  if (!same(w.to_payload(), payload)) return malformed();
  return w;
}

std::expected<Welcome, DecodeError> Welcome::decode(ByteView payload) {
  TAKE(f, cbor::Fields::versioned(payload));
  return from_payload(std::move(f), payload);
}

Bytes PresenceProof::encode() const {
  MapWriter w;
  cbor::write_text(w.value_slot("kind"), kind.as_str());
  cbor::write_bytes(w.value_slot("nonce"), nonce);
  cbor::write_text(w.value_slot("box_id"), box_id);
  return std::move(w).finish();
}

std::expected<PresenceProof, DecodeError> PresenceProof::decode(ByteView bytes) {
  TAKE(f, cbor::read_unversioned(bytes));
  TAKE(kind_word, f.text("kind"));
  auto kind = PresenceKind::from_wire(kind_word);
  if (!kind) return malformed();
  TAKE(nonce, f.fixed<16>("nonce"));
  TAKE(box_id, f.text("box_id"));
  if (!f.empty()) return malformed();
  PresenceProof p{*kind, nonce, std::move(box_id)};
  if (!same(p.encode(), bytes)) return malformed();
  return p;
}

}  // namespace talpontiq::core::messages
