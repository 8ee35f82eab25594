#pragma once
// A box, its issuer and two clients for the box-side tests: grants, hellos and renewals made
// the way real peers make them.

#include <array>
#include <cstdint>
#include <string>

#include "protocol/core/box.h"
#include "protocol/core/cose.h"
#include "protocol/core/keys.h"
#include "protocol/core/messages.h"
#include "protocol/core/verify.h"

namespace talpontiq::core::testing {

inline constexpr uint64_t kT0 = 1767225600;

struct BoxWorld {
  keys::CloudSigner issuer{"cloud-1", std::array<uint8_t, 32>{7}};
  keys::BoxIdentity box = keys::BoxIdentity::from_seed(std::array<uint8_t, 32>{5});
  keys::ClientIdentity client = *keys::ClientIdentity::from_secret(std::array<uint8_t, 32>{0, 1, 2, 3});
  keys::ClientIdentity client2 = *keys::ClientIdentity::from_secret(std::array<uint8_t, 32>{0, 1, 2, 4});
  verify::BoxConfig config = make_config();
  verify::BoxState state{64};

  verify::BoxConfig make_config() const {
    const messages::BoxCert cert{"box-7", "aurora", box.public_key(), kT0 - 86400, kT0 + 86400 * 365};
    return verify::BoxConfig{
        "box-7",
        issuer.sign_box_cert(cert),
        keys::TrustedCloudKeys(*keys::TrustedKey::create("cloud-1", issuer.public_key())),
        box,
        box.fingerprint(),
        /*skew=*/60,
        /*hello_timeout=*/10,
        /*connect_timeout=*/20,
        /*max_grant_lifetime=*/86400,
        /*max_offline_cap=*/3600,
        messages::ScopeSet{messages::Scope::Camera, messages::Scope::Mic, messages::Scope::Speaker,
                           messages::Scope::ScreenToTv},
    };
  }

  messages::HoldGrant grant(const keys::ClientIdentity& who, std::string hold = "hold-1") const {
    messages::HoldGrant g;
    g.hold_id = std::move(hold);
    g.box_id = "box-7";
    g.box_fp = box.fingerprint().bytes();
    g.client_fp = who.fingerprint().bytes();
    g.scopes = messages::ScopeSet{messages::Scope::Camera, messages::Scope::Mic, messages::Scope::ScreenToTv,
                                  messages::Scope::Record};
    g.context = messages::Context::Host;
    g.epoch = 5;
    g.iat = kT0 - 100;
    g.exp = kT0 + 3600;
    return g;
  }
  messages::HoldGrant grant() const { return grant(client); }

  // A hello laid out and signed as a client session does it (without the client's own checks, so
  // that tests can send what a client would refuse to).
  cbor::Bytes hello(const messages::HoldGrant& g, uint64_t ts, uint8_t nonce = 1,
                    const keys::ClientIdentity* who = nullptr) const {
    const keys::ClientIdentity& id = who ? *who : client;
    messages::Hello h;
    h.grant = issuer.sign_grant(g);
    h.client_pub = id.public_key();
    h.dtls_fp.fill(0xd1);
    h.nonce_c.fill(nonce);
    h.ts = ts;
    const auto payload = h.to_payload();
    const auto header = cose::protected_header(cose::Algorithm::ES256, cose::kHelloType, id.fingerprint().bytes());
    return cose::envelope(header, payload, id.sign(cose::to_be_signed(header, payload)));
  }

  cbor::Bytes renew(const messages::HoldGrant& g) const { return messages::Renew{issuer.sign_grant(g)}.encode(); }
};

}  // namespace talpontiq::core::testing
