#include "protocol/core/verify.h"

#include <limits>

#include "protocol/core/cose.h"
#include "protocol/core/detail/crypto_util.h"
#include "protocol/core/detail/ed25519.h"

namespace talpontiq::core::verify {

namespace {

std::unexpected<Error> fail(ErrorCode c) {
  return std::unexpected(Error{c, std::nullopt});
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A failed parse: unsupported version gives version, anything else the caller's code.
ErrorCode parse_code(cbor::DecodeError e, ErrorCode otherwise) {
  return e == cbor::DecodeError::UnsupportedVersion ? ErrorCode(ErrorCode::Version) : otherwise;
}

bool equal(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::expected<messages::HoldGrant, Error> verify_grant(const keys::TrustedCloudKeys& trusted, ByteView grant) {
  auto s = cose::parse(grant, cose::Algorithm::Ed25519, cose::kHoldGrantType);
  if (!s) return fail(parse_code(s.error(), ErrorCode::GrantInvalid));
  auto g = messages::HoldGrant::from_payload(std::move(s->fields), s->payload);
  if (!g) return fail(ErrorCode::GrantInvalid);
  const keys::TrustedKey* key = trusted.find(s->kid);
  if (!key || !cose::verify_ed25519(*s, key->key())) return fail(ErrorCode::GrantInvalid);
  return std::move(*g);
}

std::expected<ClientHandshake, Error> ClientHandshake::create(const keys::TrustedCloudKeys& trusted, Bytes grant_bytes,
                                                              const messages::PublicKey65& client_pub,
                                                              const messages::Fp32& dtls_fp,
                                                              const messages::Nonce16& nonce_c) {
  auto g = verify_grant(trusted, grant_bytes);
  if (!g) return std::unexpected(g.error());
  if (!detail::equal_ct(keys::Fingerprint::of(client_pub).bytes(), g->client_fp)) return fail(ErrorCode::ClientSig);
  ClientHandshake h;
  h.grant_ = std::move(*g);
  h.grant_bytes_ = std::move(grant_bytes);
  h.dtls_fp_ = dtls_fp;
  h.nonce_c_ = nonce_c;
  h.client_pub_ = client_pub;
  return h;
}

std::optional<Bytes> ClientHandshake::hello_with(const HelloSigner& signer, uint64_t ts) const {
  const messages::Hello payload{grant_bytes_, client_pub_, dtls_fp_, nonce_c_, ts};
  const Bytes body = payload.to_payload();
  const Bytes header = cose::protected_header(cose::Algorithm::ES256, cose::kHelloType, grant_.client_fp);
  auto sig = signer(cose::to_be_signed(header, body));
  if (!sig) return std::nullopt;
  return cose::envelope(header, body, cose::low_s(*sig));
}

Bytes ClientHandshake::hello(const keys::ClientIdentity& identity, uint64_t ts) const {
  auto out = hello_with([&](ByteView tbs) { return std::optional(identity.sign(tbs)); }, ts);
  return std::move(*out);
}

std::expected<VerifiedWelcome, Error> ClientHandshake::verify_welcome(const keys::TrustedCloudKeys& trusted,
                                                                      uint64_t now, uint64_t skew,
                                                                      ByteView welcome) const {
  // 1, 2: the welcome object and its payload.
  auto ws = cose::parse(welcome, cose::Algorithm::Ed25519, cose::kWelcomeType);
  if (!ws) return fail(parse_code(ws.error(), ErrorCode::WrongBox));
  auto w = messages::Welcome::from_payload(std::move(ws->fields), ws->payload);
  if (!w) return fail(ErrorCode::WrongBox);
  // 3 to 6: the box certificate, signed by a trusted issuer.
  auto cs = cose::parse(w->box_cert, cose::Algorithm::Ed25519, cose::kBoxCertType);
  if (!cs) return fail(parse_code(cs.error(), ErrorCode::WrongBox));
  auto cert = messages::BoxCert::from_payload(std::move(cs->fields), cs->payload);
  if (!cert) return fail(ErrorCode::WrongBox);
  const keys::TrustedKey* key = trusted.find(cs->kid);
  if (!key || !cose::verify_ed25519(*cs, key->key())) return fail(ErrorCode::WrongBox);
  // 7: validity window with the allowance, without wrapping.
  if (sat_add(now, skew) < cert->nbf || sat_add(cert->exp, skew) < now) return fail(ErrorCode::WrongBox);
  // 8 to 12: the certificate is for the box the grant names, and that box signed the welcome.
  const auto box_fp = keys::Fingerprint::of(cert->box_pub);
  if (!detail::equal_ct(box_fp.bytes(), grant_.box_fp)) return fail(ErrorCode::WrongBox);
  if (cert->box_id != grant_.box_id) return fail(ErrorCode::WrongBox);
  if (!detail::ed25519_decodes(cert->box_pub)) return fail(ErrorCode::WrongBox);
  if (!equal(ws->kid, box_fp.bytes())) return fail(ErrorCode::WrongBox);
  if (!cose::verify_ed25519(*ws, cert->box_pub)) return fail(ErrorCode::WrongBox);
  // 13 to 15: it answers this hello, for this hold and client.
  if (w->nonce_c != nonce_c_) return fail(ErrorCode::WrongBox);
  if (w->hold_id != grant_.hold_id) return fail(ErrorCode::WrongBox);
  if (!detail::equal_ct(w->client_fp, grant_.client_fp)) return fail(ErrorCode::WrongBox);
  // 16: nothing beyond the grant.
  if (!w->granted.is_subset_of(grant_.scopes)) return fail(ErrorCode::Scope);
  return VerifiedWelcome{std::move(*cert), w->dtls_fp, w->nonce_b, w->granted};
}

}  // namespace talpontiq::core::verify
