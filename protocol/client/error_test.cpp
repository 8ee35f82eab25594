#include "protocol/client/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/client/tls.h"

namespace talpontiq::client {
namespace {

using http::AuthorityFingerprint;

TEST(ClientError, DisplayTexts) {
  const AuthorityFingerprint fp(std::array<uint8_t, 16>{0x00, 0x01, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                                        0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0});
  struct Case {
    Error error;
    std::string_view text;
  };
  const Case cases[] = {
      {Error::box_url("no host"), "box url: no host"},
      {Error::http("TLS handshake: x"), "http: TLS handshake: x"},
      {Error::refused("nope", 404, 30), "the box refused: nope (HTTP 404)"},
      {Error::unexpected("no HTTP header"), "unexpected response: no HTTP header"},
      {Error::signaling("HTTP error: 404 X"), "signaling: HTTP error: 404 X"},
      {Error::network("Connection refused"), "network: Connection refused"},
      {Error::session_error(session::error::SessionError::NotLive{}), "session: session is not live"},
      {Error::key("bad"), "key: bad"},
      {Error::invalid_scopes("speaker needs mic"), "invalid scopes: speaker needs mic"},
      {Error::wrong_box(fp),
       "the box is not the one expected: its authority's fingerprint is 00010aff 10203040 50607080 90a0b0c0"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text);
  // The retry-after stays with the error, out of its text.
  EXPECT_EQ(Error::refused("nope", 404, 30).retry_after, 30u);
}

TEST(AuthorityFingerprint, TextFormHas35CharactersAndReadsBack) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const auto fp = AuthorityFingerprint::of(key);
  EXPECT_EQ(fp.text().size(), 35u);
  EXPECT_EQ(fp.debug_string(), "AuthorityFingerprint(" + fp.text() + ")");
  auto back = AuthorityFingerprint::parse(fp.text());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == fp);
}

TEST(AuthorityFingerprint, Parsing) {
  const std::string text = "00010aff 10203040 50607080 90a0b0c0";
  const auto want = *AuthorityFingerprint::parse(text);
  struct Case {
    std::string_view in;
    bool ok;
  };
  const Case cases[] = {
      {"00010AFF 10203040 50607080 90A0B0C0", true},   {"00:01:0A:FF:10:20:30:40:50:60:70:80:90:A0:B0:C0", true},
      {"00010aff102030405060708090a0b0c0", true},      {"00010aff-10203040-50607080-90a0b0c0", true},
      {"00010aff102030405060708090a0b0c", false},    // 31 digits
      {"00010aff102030405060708090a0b0c00", false},  // 33 digits
      {"00010aff\t10203040 50607080 90a0b0c0", false}, {"0x00010aff102030405060708090a0b0", false},
      {"00010aff102030405060708090a0b0cg", false},
  };
  for (const auto& c : cases) {
    auto got = AuthorityFingerprint::parse(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_TRUE(*got == want) << c.in;
    } else {
      EXPECT_EQ(describe(got.error()), "key: an authority fingerprint is 32 hex digits (the one the TV's QR carries)");
    }
  }
}

TEST(AuthorityFingerprint, EqualityLooksAtEveryByte) {
  std::array<uint8_t, 16> a{}, first = a, last = a;
  first[0] = 1;
  last[15] = 1;
  EXPECT_TRUE(AuthorityFingerprint(a) == AuthorityFingerprint(a));
  EXPECT_FALSE(AuthorityFingerprint(a) == AuthorityFingerprint(first));
  EXPECT_FALSE(AuthorityFingerprint(a) == AuthorityFingerprint(last));
}

TEST(CertPin, Parsing) {
  std::string bare;
  for (int i = 0; i < 32; ++i) bare += fmt::format("{:02x}", i * 7 % 256);
  const auto want = *tls::CertPin::parse(bare);
  std::string colons, spaces, hyphens, tabs;
  for (int i = 0; i < 32; ++i) {
    const std::string pair = fmt::format("{:02X}", i * 7 % 256);
    colons += (i ? ":" : "") + pair;
    spaces += (i ? " " : "") + pair;
    hyphens += (i ? "-" : "") + pair;
    tabs += (i ? "\t" : "") + pair;
  }
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {colons, true},
      {spaces, true},
      {hyphens, true},
      {bare.substr(1), false},
      {bare + "0", false},
      {tabs, false},
      {"0x" + bare.substr(2), false},
      {"0x" + bare, false},
      {std::string(64, 'g'), false},
  };
  for (const auto& c : cases) {
    auto got = tls::CertPin::parse(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, want);
    } else {
      EXPECT_EQ(describe(got.error()), "key: a certificate pin is 64 hex digits (the SHA-256 dovrel doctor prints)");
    }
  }
  EXPECT_TRUE(want.debug_string().starts_with("CertPin(00:07:0E:15:"));
  EXPECT_EQ(want.debug_string().size(), 8 + 32 * 3 - 1 + 1);
}

}  // namespace
}  // namespace talpontiq::client
