#include "protocol/core/payloads.h"

#include <gtest/gtest.h>

#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::messages {
namespace {

using testing::hex;
using testing::raw_map;
using testing::text_hex;

std::string h32(char c) {
  return "5820" + std::string(64, c);
}
std::string h16(char c) {
  return "50" + std::string(32, c);
}

HoldGrant sample_grant() {
  HoldGrant g;
  g.hold_id = "hold-1";
  g.box_id = "box-7";
  g.box_fp.fill(0xbb);
  g.client_fp.fill(0xcc);
  g.scopes = ScopeSet{Scope::Camera, Scope::Mic, Scope::ScreenToTv};
  g.context = Context::Team;
  g.epoch = 3;
  g.iat = 1767225600;
  g.exp = 1767225600 + 3600;
  return g;
}

// The grant's entries in wire order, as (key, value hex), so tests can change one.
std::vector<std::pair<std::string, std::string>> grant_entries() {
  return {{"v", "01"},
          {"exp", "1a6955c710"},
          {"iat", "1a6955b900"},
          {"epoch", "03"},
          {"box_fp", h32('b')},
          {"box_id", text_hex("box-7")},
          {"scopes", "83" + text_hex("camera") + text_hex("mic") + text_hex("screen-to-tv")},
          {"context", text_hex("team")},
          {"hold_id", text_hex("hold-1")},
          {"client_fp", h32('c')}};
}

TEST(WordTypesTest, WordsAndScopeSets) {
  EXPECT_EQ(Scope(Scope::ScreenToTv).as_str(), "screen-to-tv");
  EXPECT_EQ(Context::from_wire("admin"), Context::Admin);
  EXPECT_FALSE(Role::from_wire("Owner"));
  EXPECT_EQ(PresenceKind::from_wire("cable"), PresenceKind::Cable);
  EXPECT_EQ(ScopeSet::all().bits(), 63);
  EXPECT_EQ((ScopeSet{Scope::Mic, Scope::Record}).bits(), 2 | 32);
  EXPECT_EQ(ScopeSet::from_wire({}), ScopeSet());
  EXPECT_EQ(ScopeSet::from_wire({"mic", "camera"}), (ScopeSet{Scope::Camera, Scope::Mic}));
  EXPECT_FALSE(ScopeSet::from_wire({"camera", "camera"}));
  EXPECT_FALSE(ScopeSet::from_wire({"CAMERA"}));
  const auto words = ScopeSet::all().words();
  EXPECT_EQ(words.front(), "camera");
  EXPECT_EQ(words.back(), "record");
}

TEST(HoldGrantTest, WireOrderAndRoundTrip) {
  const auto g = sample_grant();
  const auto bytes = g.to_payload();
  EXPECT_EQ(bytes, raw_map(grant_entries()));
  auto back = HoldGrant::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);

  auto full = g;
  full.offline_cap = 86400;
  full.role = Role::Companion;
  auto entries = grant_entries();
  entries.insert(entries.begin() + 3, {"role", text_hex("companion")});
  entries.push_back({"offline_cap", "1a00015180"});
  EXPECT_EQ(full.to_payload(), raw_map(entries));
  EXPECT_EQ(HoldGrant::decode(full.to_payload()).value(), full);
}

TEST(HoldGrantTest, Refusals) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> value;  // none: remove the key
  };
  const Case kCases[] = {
      {"empty scopes", "scopes", "80"},
      {"scopes out of order", "scopes", "82" + text_hex("mic") + text_hex("camera")},
      {"repeated scope", "scopes", "82" + text_hex("camera") + text_hex("camera")},
      {"scope in capitals", "scopes", "81" + text_hex("CAMERA")},
      {"exp below iat", "exp", "1a6955b8ff"},
      {"role admin", "role", text_hex("admin")},
      {"role null", "role", "f6"},
      {"unknown key", "extra", "01"},
      {"missing hold_id", "hold_id", std::nullopt},
      {"box_fp of 31", "box_fp", "581f" + std::string(62, 'b')},
      {"epoch non-minimal", "epoch", "1803"},
      {"context word unknown", "context", text_hex("guest")},
      {"epoch negative", "epoch", "20"},
  };
  ASSERT_TRUE(HoldGrant::decode(raw_map(grant_entries())));
  for (const auto& c : kCases) {
    auto entries = grant_entries();
    bool found = false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == c.key) {
        found = true;
        if (c.value) {
          it->second = *c.value;
        } else {
          entries.erase(it);
        }
        break;
      }
    }
    if (!found && c.value) entries.push_back({c.key, *c.value});
    auto r = HoldGrant::decode(raw_map(entries));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), DecodeError::Malformed) << c.name;
  }
  // exp equal to iat is read.
  auto g = sample_grant();
  g.exp = g.iat;
  EXPECT_TRUE(HoldGrant::decode(g.to_payload()));
  // The same keys in another order.
  auto entries = grant_entries();
  std::swap(entries[1], entries[2]);
  EXPECT_FALSE(HoldGrant::decode(raw_map(entries)));
}

TEST(PayloadTest, BoxCertHelloWelcome) {
  BoxCert c{"box-7", "aurora", {}, 100, 100};
  c.box_pub.fill(0x11);
  const auto cb = c.to_payload();
  EXPECT_EQ(cb, raw_map({{"v", "01"},
                         {"exp", "1864"},
                         {"nbf", "1864"},
                         {"box_id", text_hex("box-7")},
                         {"box_pub", h32('1')},
                         {"room_slug", text_hex("aurora")}}));
  EXPECT_EQ(BoxCert::decode(cb).value(), c);
  EXPECT_FALSE(BoxCert::decode(raw_map({{"v", "01"},
                                        {"exp", "1863"},
                                        {"nbf", "1864"},
                                        {"box_id", text_hex("box-7")},
                                        {"box_pub", h32('1')},
                                        {"room_slug", text_hex("aurora")}})));

  Hello h;
  h.grant = {1, 2, 3};
  h.client_pub.fill(4);
  h.dtls_fp.fill(0xdd);
  h.nonce_c.fill(0xee);
  h.ts = 5;
  const auto hb = h.to_payload();
  std::string pub65 = "5841";
  for (int i = 0; i < 65; ++i) pub65 += "04";
  EXPECT_EQ(hb, raw_map({{"v", "01"},
                         {"ts", "05"},
                         {"grant", "43010203"},
                         {"dtls_fp", h32('d')},
                         {"nonce_c", h16('e')},
                         {"client_pub", pub65}}));
  EXPECT_EQ(Hello::decode(hb).value(), h);
  for (const std::string& bad_pub : {"5840" + std::string(128, '0'), "5821" + std::string(66, '0')}) {
    EXPECT_FALSE(Hello::decode(raw_map({{"v", "01"},
                                        {"ts", "05"},
                                        {"grant", "43010203"},
                                        {"dtls_fp", h32('d')},
                                        {"nonce_c", h16('e')},
                                        {"client_pub", bad_pub}})));
  }
  EXPECT_FALSE(Hello::decode(raw_map({{"v", "01"},
                                      {"ts", "05"},
                                      {"grant", "43010203"},
                                      {"dtls_fp", h32('d')},
                                      {"nonce_c", "4f" + std::string(30, 'e')},
                                      {"client_pub", pub65}})));

  Welcome w;
  w.box_cert = {9};
  w.dtls_fp.fill(0xaa);
  w.nonce_c.fill(0xee);
  w.nonce_b.fill(0xbb);
  w.hold_id = "hold-1";
  w.client_fp.fill(0xcc);
  const auto wb = w.to_payload();  // empty granted passes reading
  EXPECT_EQ(wb, raw_map({{"v", "01"},
                         {"dtls_fp", h32('a')},
                         {"granted", "80"},
                         {"hold_id", text_hex("hold-1")},
                         {"nonce_b", h16('b')},
                         {"nonce_c", h16('e')},
                         {"box_cert", "4109"},
                         {"client_fp", h32('c')}}));
  EXPECT_EQ(Welcome::decode(wb).value(), w);
  w.granted = ScopeSet{Scope::Speaker, Scope::Control};
  EXPECT_EQ(Welcome::decode(w.to_payload()).value(), w);
}

TEST(PresenceProofTest, UnversionedAndStrict) {
  PresenceProof p{PresenceKind::Code, {}, "box-7"};
  p.nonce.fill(0x42);
  const auto b = p.encode();
  EXPECT_EQ(PresenceProof::decode(b).value(), p);
  auto with_v =
      raw_map({{"v", "01"}, {"kind", text_hex("code")}, {"nonce", "50" + hex(p.nonce)}, {"box_id", text_hex("box-7")}});
  EXPECT_FALSE(PresenceProof::decode(with_v));
  EXPECT_EQ(raw_map({{"kind", text_hex("code")}, {"nonce", "50" + hex(p.nonce)}, {"box_id", text_hex("box-7")}}), b);
}

}  // namespace
}  // namespace talpontiq::core::messages
