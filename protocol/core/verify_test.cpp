#include "protocol/core/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "protocol/core/cose.h"
#include "protocol/core/detail/ed25519.h"
#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::verify {
namespace {

using namespace messages;
using keys::BoxIdentity;
using keys::ClientIdentity;
using keys::CloudSigner;
using keys::Fingerprint;
using keys::TrustedCloudKeys;
using keys::TrustedKey;
using testing::raw_map;

constexpr uint64_t kNow = 1767225600;

// A client, a box and the grant issuer, with everything signed as a box would.
struct World {
  CloudSigner issuer{"cloud-1", std::array<uint8_t, 32>{7}};
  CloudSigner stranger{"cloud-2", std::array<uint8_t, 32>{8}};
  BoxIdentity box = BoxIdentity::from_seed(std::array<uint8_t, 32>{5});
  ClientIdentity client = *ClientIdentity::from_secret(std::array<uint8_t, 32>{0, 1, 2, 3});
  ClientIdentity other_client = *ClientIdentity::from_secret(std::array<uint8_t, 32>{0, 1, 2, 4});
  TrustedCloudKeys trusted{*TrustedKey::create("cloud-1", issuer.public_key())};
  Fp32 dtls_fp = filled<Fp32>(0xd1);
  Nonce16 nonce_c = filled<Nonce16>(0xc1);

  template <class A>
  static A filled(uint8_t b) {
    A a{};
    a.fill(b);
    return a;
  }

  HoldGrant grant() const {
    HoldGrant g;
    g.hold_id = "hold-1";
    g.box_id = "box-7";
    g.box_fp = box.fingerprint().bytes();
    g.client_fp = client.fingerprint().bytes();
    g.scopes = ScopeSet{Scope::Camera, Scope::Mic, Scope::ScreenToTv};
    g.context = Context::Host;
    g.epoch = 1;
    g.iat = kNow - 100;
    g.exp = kNow + 3600;
    return g;
  }

  BoxCert cert() const { return BoxCert{"box-7", "aurora", box.public_key(), kNow - 1000, kNow + 1000}; }

  Welcome welcome(const Bytes& cert_bytes) const {
    Welcome w;
    w.box_cert = cert_bytes;
    w.dtls_fp = filled<Fp32>(0xb0);
    w.nonce_c = nonce_c;
    w.nonce_b = filled<Nonce16>(0xb1);
    w.hold_id = "hold-1";
    w.client_fp = client.fingerprint().bytes();
    w.granted = ScopeSet{Scope::Camera, Scope::ScreenToTv};
    return w;
  }

  ClientHandshake handshake() const {
    return *ClientHandshake::create(trusted, issuer.sign_grant(grant()), client.public_key(), dtls_fp, nonce_c);
  }
};

Bytes flip_last(Bytes b) {
  b.back() ^= 1;
  return b;
}

TEST(VerifyGrantTest, Table) {
  World w;
  struct Case {
    const char* name;
    std::function<Bytes(const World&)> make;
    std::optional<ErrorCode> want;
  };
  const std::vector<Case> kCases = {
      {"valid", [](const World& x) { return x.issuer.sign_grant(x.grant()); }, std::nullopt},
      {"expired still passes",
       [](const World& x) {
         auto g = x.grant();
         g.iat = 1;
         g.exp = 2;
         return x.issuer.sign_grant(g);
       },
       std::nullopt},
      {"untrusted kid", [](const World& x) { return x.stranger.sign_grant(x.grant()); }, ErrorCode::GrantInvalid},
      {"trusted kid, other key",
       [](const World& x) { return CloudSigner("cloud-1", std::array<uint8_t, 32>{9}).sign_grant(x.grant()); },
       ErrorCode::GrantInvalid},
      {"flipped signature bit", [](const World& x) { return flip_last(x.issuer.sign_grant(x.grant())); },
       ErrorCode::GrantInvalid},
      {"v 2",
       [](const World& x) {
         return x.issuer.sign(cose::kHoldGrantType, raw_map({{"v", "02"}}));
       },
       ErrorCode::Version},
      {"exp below iat",
       [](const World& x) {
         auto g = x.grant();
         g.exp = g.iat - 1;
         return x.issuer.sign_grant(g);
       },
       ErrorCode::GrantInvalid},
      {"empty scopes",
       [](const World& x) {
         auto g = x.grant();
         g.scopes = ScopeSet();
         return x.issuer.sign_grant(g);
       },
       ErrorCode::GrantInvalid},
      {"extra key",
       [](const World& x) {
         Bytes p = x.grant().to_payload();
         p[0] += 1;                  // one more entry ...
         cbor::write_text(p, "zz");  // ... sorting last
         cbor::write_uint(p, 1);
         return x.issuer.sign(cose::kHoldGrantType, p);
       },
       ErrorCode::GrantInvalid},
      {"keys out of order",
       [](const World& x) {
         const Bytes p = x.grant().to_payload();
         // Swap the two entries after "v": exp and iat (9 bytes each: 63 657870 1a ….
         Bytes q(p.begin(), p.begin() + 4);
         const auto exp_at = p.begin() + 4;
         const auto iat_at = exp_at + 9;
         q.insert(q.end(), iat_at, iat_at + 9);
         q.insert(q.end(), exp_at, exp_at + 9);
         q.insert(q.end(), iat_at + 9, p.end());
         return x.issuer.sign(cose::kHoldGrantType, q);
       },
       ErrorCode::GrantInvalid},
      {"welcome content type", [](const World& x) { return x.issuer.sign(cose::kWelcomeType, x.grant().to_payload()); },
       ErrorCode::GrantInvalid},
  };
  for (const auto& c : kCases) {
    auto r = verify_grant(w.trusted, c.make(w));
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, *c.want) << c.name;
      EXPECT_EQ(r.error().retry_after, std::nullopt) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(ClientHandshakeTest, GrantMustNameThisClient) {
  World w;
  const Bytes g = w.issuer.sign_grant(w.grant());
  auto h = ClientHandshake::create(w.trusted, g, w.other_client.public_key(), w.dtls_fp, w.nonce_c);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, ErrorCode::ClientSig);
  auto bad = ClientHandshake::create(w.trusted, flip_last(g), w.client.public_key(), w.dtls_fp, w.nonce_c);
  EXPECT_EQ(bad.error().code, ErrorCode::GrantInvalid);
}

TEST(ClientHandshakeTest, HelloIsDeterministicAndVerifies) {
  World w;
  const auto h = w.handshake();
  const Bytes a = h.hello(w.client, kNow);
  EXPECT_EQ(a, h.hello(w.client, kNow));
  auto s = cose::parse(a, cose::Algorithm::ES256, cose::kHelloType);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kid, Bytes(w.client.fingerprint().bytes().begin(), w.client.fingerprint().bytes().end()));
  EXPECT_TRUE(cose::verify_es256(*s, w.client.public_key()));
  auto hello = Hello::from_payload(std::move(s->fields), s->payload);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->grant, h.grant_bytes());
  EXPECT_EQ(hello->ts, kNow);
  EXPECT_EQ(hello->nonce_c, w.nonce_c);
  EXPECT_EQ(hello->dtls_fp, w.dtls_fp);
  // An outside signer that answers in high-S form is normalised.
  const auto n = testing::unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  auto outside = h.hello_with(
      [&](ByteView tbs) {
        auto sig = w.client.sign(tbs);
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
          int d = n[i] - sig[32 + i] - borrow;
          borrow = d < 0;
          sig[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
        }
        return std::optional(sig);
      },
      kNow);
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, a);
  EXPECT_FALSE(h.hello_with([](ByteView) { return std::optional<std::array<uint8_t, 64>>(); }, kNow));
}

// Each case changes one thing; the code is that of the first failing check.
TEST(VerifyWelcomeTest, Table) {
  World w;
  const auto h = w.handshake();
  struct Case {
    const char* name;
    std::function<Bytes(const World&)> make;
    uint64_t now;
    std::optional<ErrorCode> want;
  };
  auto signed_welcome = [](const World& x, std::function<void(BoxCert&)> cert_edit,
                           std::function<void(Welcome&)> edit) {
    BoxCert c = x.cert();
    cert_edit(c);
    Welcome wl = x.welcome(x.issuer.sign_box_cert(c));
    edit(wl);
    return x.box.sign_welcome(wl);
  };
  auto none_c = [](BoxCert&) {};
  auto none_w = [](Welcome&) {};
  const uint64_t nbf = kNow - 1000;
  const uint64_t exp = kNow + 1000;
  const std::vector<Case> kCases = {
      {"valid", [&](const World& x) { return signed_welcome(x, none_c, none_w); }, kNow, std::nullopt},
      {"nbf - 60", [&](const World& x) { return signed_welcome(x, none_c, none_w); }, nbf - 60, std::nullopt},
      {"nbf - 61", [&](const World& x) { return signed_welcome(x, none_c, none_w); }, nbf - 61, ErrorCode::WrongBox},
      {"exp + 60", [&](const World& x) { return signed_welcome(x, none_c, none_w); }, exp + 60, std::nullopt},
      {"exp + 61", [&](const World& x) { return signed_welcome(x, none_c, none_w); }, exp + 61, ErrorCode::WrongBox},
      {"exp at the top does not wrap",
       [&](const World& x) {
         return signed_welcome(
             x, [](BoxCert& c) { c.exp = std::numeric_limits<uint64_t>::max(); }, none_w);
       },
       std::numeric_limits<uint64_t>::max(), std::nullopt},
      {"welcome v 2",
       [](const World&) {
         return CloudSigner("x", std::array<uint8_t, 32>{5}).sign(cose::kWelcomeType, raw_map({{"v", "02"}}));
       },
       kNow, ErrorCode::Version},
      {"welcome signed with wrong type",
       [](const World& x) { return x.issuer.sign(cose::kHelloType, x.welcome({}).to_payload()); }, kNow,
       ErrorCode::WrongBox},
      {"welcome payload extra key",
       [](const World& x) {
         Bytes p = x.welcome(x.issuer.sign_box_cert(x.cert())).to_payload();
         p[0] += 1;
         cbor::write_text(p, "zzzzzzzzzzzz");
         cbor::write_uint(p, 1);
         keys::CloudSigner as_box("x", std::array<uint8_t, 32>{5});
         return as_box.sign(cose::kWelcomeType, p);
       },
       kNow, ErrorCode::WrongBox},
      {"box cert v 2",
       [&](const World& x) {
         Welcome wl = x.welcome(x.issuer.sign(cose::kBoxCertType, raw_map({{"v", "02"}})));
         return x.box.sign_welcome(wl);
       },
       kNow, ErrorCode::Version},
      {"box cert not a cert",
       [&](const World& x) {
         return x.box.sign_welcome(x.welcome({1, 2, 3}));
       },
       kNow, ErrorCode::WrongBox},
      {"box cert by an untrusted issuer",
       [&](const World& x) { return x.box.sign_welcome(x.welcome(x.stranger.sign_box_cert(x.cert()))); }, kNow,
       ErrorCode::WrongBox},
      {"box cert signature flipped",
       [&](const World& x) { return x.box.sign_welcome(x.welcome(flip_last(x.issuer.sign_box_cert(x.cert())))); }, kNow,
       ErrorCode::WrongBox},
      {"cert for another box key",
       [&](const World& x) {
         return signed_welcome(
             x, [](BoxCert& c) { c.box_pub = BoxIdentity::from_seed(std::array<uint8_t, 32>{6}).public_key(); },
             none_w);
       },
       kNow, ErrorCode::WrongBox},
      {"box id differs by case",
       [&](const World& x) {
         return signed_welcome(
             x, [](BoxCert& c) { c.box_id = "Box-7"; }, none_w);
       },
       kNow, ErrorCode::WrongBox},
      {"welcome kid not the box fingerprint",
       [&](const World& x) {
         const Welcome wl = x.welcome(x.issuer.sign_box_cert(x.cert()));
         const Bytes header = cose::protected_header(cose::Algorithm::Ed25519, cose::kWelcomeType, Bytes(32, 0x77));
         const Bytes payload = wl.to_payload();
         const detail::Ed25519Key box_key(std::array<uint8_t, 32>{5});
         return cose::envelope(header, payload, box_key.sign(cose::to_be_signed(header, payload)));
       },
       kNow, ErrorCode::WrongBox},
      {"welcome signed by another key",
       [&](const World& x) {
         return BoxIdentity::from_seed(std::array<uint8_t, 32>{6})
             .sign_welcome(x.welcome(x.issuer.sign_box_cert(x.cert())));
       },
       kNow, ErrorCode::WrongBox},
      {"welcome signature flipped", [&](const World& x) { return flip_last(signed_welcome(x, none_c, none_w)); }, kNow,
       ErrorCode::WrongBox},
      {"another nonce",
       [&](const World& x) { return signed_welcome(x, none_c, [](Welcome& wl) { wl.nonce_c[0] ^= 1; }); }, kNow,
       ErrorCode::WrongBox},
      {"another hold",
       [&](const World& x) { return signed_welcome(x, none_c, [](Welcome& wl) { wl.hold_id = "hold-2"; }); }, kNow,
       ErrorCode::WrongBox},
      {"another client",
       [&](const World& x) {
         return signed_welcome(x, none_c, [&](Welcome& wl) { wl.client_fp = x.other_client.fingerprint().bytes(); });
       },
       kNow, ErrorCode::WrongBox},
      {"scope beyond the grant",
       [&](const World& x) {
         return signed_welcome(x, none_c, [](Welcome& wl) { wl.granted.insert(Scope::Speaker); });
       },
       kNow, ErrorCode::Scope},
      {"nothing granted",
       [&](const World& x) { return signed_welcome(x, none_c, [](Welcome& wl) { wl.granted = ScopeSet(); }); }, kNow,
       std::nullopt},
      {"expired cert and a wrong nonce: the window decides first",
       [&](const World& x) { return signed_welcome(x, none_c, [](Welcome& wl) { wl.nonce_c[0] ^= 1; }); }, exp + 61,
       ErrorCode::WrongBox},
      {"scope beyond the grant and a wrong hold: hold first",
       [&](const World& x) {
         return signed_welcome(x, none_c, [](Welcome& wl) {
           wl.granted.insert(Scope::Speaker);
           wl.hold_id = "x";
         });
       },
       kNow, ErrorCode::WrongBox},
  };
  for (const auto& c : kCases) {
    auto r = h.verify_welcome(w.trusted, c.now, 60, c.make(w));
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, *c.want) << c.name;
      EXPECT_EQ(r.error().retry_after, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << " " << r.error();
      EXPECT_EQ(r->box_cert.box_id, "box-7");
      EXPECT_EQ(r->nonce_b, World::filled<Nonce16>(0xb1));
      EXPECT_EQ(r->dtls_fp, World::filled<Fp32>(0xb0));
    }
  }
}

}  // namespace
}  // namespace talpontiq::core::verify
