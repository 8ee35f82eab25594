#include "protocol/client/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/client/testing/loopback_server.h"
#include "protocol/session/signal.h"

namespace talpontiq::client::http {
namespace {

using testing::LoopbackServer;
using testing::Reply;

Url url(std::string_view text) {
  return *Url::parse(text);
}

const Options kQuick{{std::chrono::milliseconds(2000), std::chrono::milliseconds(300), std::chrono::milliseconds(2000)},
                     std::chrono::milliseconds(300),
                     {}};

TEST(Endpoint, ReplacesPathQueryAndFragmentAndKeepsThePort) {
  struct Case {
    std::string_view base;
    std::string_view want;  // "" : failure
    std::string_view error;
  };
  const Case cases[] = {
      {"https://box.local:8443/any/path?x=1#frag", "https://box.local:8443/api/pontiq/info", ""},
      {"http://10.0.0.2", "http://10.0.0.2/api/pontiq/info", ""},
      {"https://[fe80::1]:9/a", "https://[fe80::1]:9/api/pontiq/info", ""},
      {"ws://box.local", "", "box url: unsupported scheme ws"},
      {"ftp://box.local", "", "box url: unsupported scheme ftp"},
  };
  for (const auto& c : cases) {
    auto got = endpoint(url(c.base), "/api/pontiq/info");
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_EQ(describe(got.error()), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.base;
      EXPECT_EQ(got->str(), c.want);
    }
  }
}

TEST(BoxSocketAddr, DefaultPortsLiteralsAndHostText) {
  struct Case {
    std::string_view base;
    std::string_view address;
    std::string_view host;
  };
  const Case cases[] = {
      {"https://127.0.0.1", "127.0.0.1:443", "127.0.0.1"},
      {"http://127.0.0.1", "127.0.0.1:80", "127.0.0.1"},
      {"https://127.0.0.1:8443/x", "127.0.0.1:8443", "127.0.0.1"},
      {"https://[::1]:9000", "[::1]:9000", "[::1]"},
  };
  for (const auto& c : cases) {
    auto got = box_socket_addr(url(c.base));
    ASSERT_TRUE(got.has_value()) << c.base << ": " << describe(got.error());
    EXPECT_EQ(got->address.toString(), c.address);
    EXPECT_EQ(got->host, c.host);
  }
  auto no_port = box_socket_addr(url("ftp://127.0.0.1"));
  // ftp has a default port for the URL parser but not for the box; the caller refused the scheme already.
  if (!no_port) {
    EXPECT_EQ(describe(no_port.error()), "box url: no port");
  }
}

TEST(DecodeB64, StrictUrlSafeWithoutPadding) {
  EXPECT_EQ(*decode_b64("AAEC_-8", "k"), (std::vector<uint8_t>{0, 1, 2, 0xff, 0xef}));
  for (std::string_view bad : {"AAEC/+8", "AAECAw==", "AAECA", "AAF", "A"}) {
    auto got = decode_b64(bad, "authority key");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(describe(got.error()), "unexpected response: authority key");
  }
}

std::array<uint8_t, 32> test_key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

std::string info_body(std::string_view authority_extra = "", std::string_view extra = "",
                      std::string key = session::signal::encode(test_key())) {
  return "{\"box_id\":\"b1\",\"room_name\":\"Room\",\"room_slug\":\"room\",\"authority\":{\"kid\":\"k1\","
         "\"public_key\":\"" +
         key + "\"" + std::string(authority_extra) +
         "},\"signaling_path\":\"/pontiq\",\"code_digits\":6,\"scopes\":[\"camera\",\"mic\",\"teleport\",\"mic\"]" +
         std::string(extra) + "}";
}

TEST(ReadInfo, EdgeCases) {
  const auto fp = AuthorityFingerprint::of(test_key());
  std::string upper_colons;
  for (size_t i = 0; i < 16; ++i) upper_colons += fmt::format("{}{:02X}", i ? ":" : "", fp.bytes()[i]);
  auto k31 = session::signal::encode(std::vector<uint8_t>(31, 1));
  auto k33 = session::signal::encode(std::vector<uint8_t>(33, 1));
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" : read
    bool roles = false;
  };
  const Case cases[] = {
      {"plain", info_body(), ""},
      {"extra key", info_body("", ",\"box_version\":\"3\""), ""},
      {"roles true", info_body("", ",\"roles\":true"), "", true},
      {"stated fingerprint in upper case with colons", info_body(",\"fingerprint\":\"" + upper_colons + "\""), ""},
      {"stated fingerprint null", info_body(",\"fingerprint\":null"), ""},
      {"stated fingerprint of another key", info_body(",\"fingerprint\":\"00000000 00000000 00000000 00000000\""),
       "the box is not the one expected: its authority's fingerprint is " + fp.text()},
      {"stated fingerprint unreadable", info_body(",\"fingerprint\":\"zz\""),
       "the box is not the one expected: its authority's fingerprint is " + fp.text()},
      {"html", "<html></html>", "unexpected response: unreadable JSON"},
      {"duplicate key", info_body("", ",\"box_id\":\"b2\""), "unexpected response: unreadable JSON"},
      {"duplicate key inside authority", info_body(",\"kid\":\"k2\""), "unexpected response: unreadable JSON"},
      {"trailing text", info_body() + " x", "unexpected response: unreadable JSON"},
      {"white space around", " \n" + info_body() + "\t ", ""},
      {"code digits 256", info_body("", ",\"x\":0").replace(info_body().find("6,"), 1, "256"),
       "unexpected response: unreadable JSON"},
      {"code digits negative", info_body("", ",\"x\":0").replace(info_body().find("6,"), 1, "-1"),
       "unexpected response: unreadable JSON"},
      {"code digits fractional", info_body("", ",\"x\":0").replace(info_body().find("6,"), 1, "6.5"),
       "unexpected response: unreadable JSON"},
      {"roles not boolean", info_body("", ",\"roles\":1"), "unexpected response: unreadable JSON"},
      {"box id missing", info_body().replace(1, 14, ""), "unexpected response: unreadable JSON"},
      {"standard base64 key", info_body("", "", "+/" + session::signal::encode(test_key()).substr(2)),
       "unexpected response: authority key"},
      {"padded key", info_body("", "", session::signal::encode(test_key()) + "="),
       "unexpected response: authority key"},
      {"31-byte key", info_body("", "", k31), "unexpected response: authority key is not 32 bytes"},
      {"33-byte key", info_body("", "", k33), "unexpected response: authority key is not 32 bytes"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<session::diag::RecordingSink>();
    auto got = read_info(c.body, Diag(sink));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      EXPECT_EQ(got->box_id, "b1");
      EXPECT_EQ(got->authority_kid, "k1");
      EXPECT_EQ(got->authority_key, test_key());
      EXPECT_TRUE(got->fingerprint == fp);
      EXPECT_EQ(got->roles, c.roles) << c.name;
      EXPECT_EQ(got->code_digits, 6);
      EXPECT_EQ(got->scopes,
                (std::vector<core::messages::Scope>{core::messages::Scope::Camera, core::messages::Scope::Mic,
                                                    core::messages::Scope::Mic}));
      EXPECT_EQ(sink->events().size(), 0u);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(describe(got.error()), c.error) << c.name;
      if (got.error().kind == Error::Kind::WrongBox) {
        const auto ev = sink->named("pontiq.authority_refused");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(*ev[0].field("reason"), "named-another-fingerprint");
        EXPECT_EQ(*ev[0].field("fingerprint"), fp.text());
      }
    }
  }
  std::string no_scopes = info_body();
  const size_t open = no_scopes.find("[\"camera");
  no_scopes.replace(open, no_scopes.find(']', open) + 1 - open, "[]");
  auto empty_scopes = read_info(no_scopes);
  ASSERT_TRUE(empty_scopes.has_value());
  EXPECT_TRUE(empty_scopes->scopes.empty());
}

TEST(Refusal, ReadsTheErrorBody) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string text;
    std::optional<uint64_t> retry;
  };
  const Case cases[] = {
      {404, "{\"error\":\"nope\"}", "nope", std::nullopt},
      {503, "{\"error\":\"busy\",\"retry_after\":30}", "busy", 30},
      {503, "{\"error\":\"busy\",\"retry_after\":null,\"x\":[1]}", "busy", std::nullopt},
      {500, "", "unknown", std::nullopt},
      {500, "{\"error\":\"a\",\"error\":\"b\"}", "unknown", std::nullopt},
      {429, "{\"error\":\"slow\",\"retry_after\":-1}", "unknown", std::nullopt},
      {429, "{\"error\":\"slow\",\"retry_after\":1.5}", "unknown", std::nullopt},
      {201, "{\"grant\":\"x\"}", "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    const Error e = refusal({c.status, c.body});
    EXPECT_EQ(e.kind, Error::Kind::Refused);
    EXPECT_EQ(e.text, c.text) << c.body;
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.retry_after, c.retry) << c.body;
  }
}

TEST(CheckFingerprint, EqualPassesQuietlyAndOtherIsTheWrongBox) {
  BoxInfo info;
  info.fingerprint = AuthorityFingerprint::of(test_key());
  auto sink = std::make_shared<session::diag::RecordingSink>();
  EXPECT_TRUE(info.check_fingerprint(info.fingerprint, Diag(sink)).has_value());
  EXPECT_TRUE(sink->events().empty());
  const AuthorityFingerprint other;
  auto got = info.check_fingerprint(other, Diag(sink));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Error::Kind::WrongBox);
  EXPECT_TRUE(got.error().fingerprint == info.fingerprint);
  const auto ev = sink->named("pontiq.authority_refused");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(*ev[0].field("reason"), "box-did-not-prove-the-code");
  EXPECT_EQ(*ev[0].field("expected"), other.text());
  EXPECT_EQ(*ev[0].field("fingerprint"), info.fingerprint.text());
}

TEST(FetchInfo, OverPinnedHttpsAndPlainHttp) {
  for (bool tls : {true, false}) {
    LoopbackServer server({.tls = tls});
    server.script(Reply::http(200, info_body("", ",\"roles\":true")));
    const auto pin = tls ? std::optional(*tls::CertPin::parse(server.pin_text())) : std::nullopt;
    auto got = fetch_info(url(server.base_url() + "/some/path?q=1#f"), pin, kQuick);
    ASSERT_TRUE(got.has_value()) << describe(got.error());
    EXPECT_TRUE(got->roles);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/pontiq/info");
    EXPECT_EQ(req.body, "");
  }
}

TEST(FetchInfo, TransportFailures) {
  {
    LoopbackServer server;
    auto got = fetch_info(url(server.base_url()), std::nullopt, kQuick);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(describe(got.error()),
              "box url: an https:// box needs its certificate pin (the SHA-256 dovrel doctor prints)");
    EXPECT_EQ(server.connections(), 0u);
  }
  auto ws = fetch_info(url("ws://127.0.0.1:1"), std::nullopt, kQuick);
  EXPECT_EQ(describe(ws.error()), "box url: unsupported scheme ws");
  // A refusal on either transport carries the status, the box's text and its retry-after.
  for (bool tls : {true, false}) {
    LoopbackServer server({.tls = tls});
    server.script(Reply::http(503, "{\"error\":\"busy\",\"retry_after\":30}"));
    server.script(Reply::http(404, "{\"error\":\"nope\"}"));
    const auto pin = tls ? std::optional(*tls::CertPin::parse(server.pin_text())) : std::nullopt;
    auto busy = fetch_info(url(server.base_url()), pin, kQuick);
    EXPECT_EQ(describe(busy.error()), "the box refused: busy (HTTP 503)");
    EXPECT_EQ(busy.error().retry_after, 30u);
    auto nope = fetch_info(url(server.base_url()), pin, kQuick);
    EXPECT_EQ(describe(nope.error()), "the box refused: nope (HTTP 404)");
  }
}

TEST(PlainHttp, AnswersTimeOutAndCap) {
  LoopbackServer server({.tls = false});
  server.script(Reply::http(404, "{\"error\":\"nope\"}"));
  server.script(Reply{"", Reply::Then::Hold});
  server.script(Reply{"HTTP/1.1 200 OK\r\n\r\n" + std::string(300000, 'a'), Reply::Then::CloseNotify});
  server.script(Reply{"HTTP/1.1 200 OK\r\n\r\n\xff", Reply::Then::CloseNotify});
  const Url base = url(server.base_url());

  auto answer = send(base, std::nullopt, "POST", "/api/pontiq/x", "{\"a\":1}", kQuick);
  ASSERT_TRUE(answer.has_value()) << describe(answer.error());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "{\"error\":\"nope\"}");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.body, "{\"a\":1}");
  EXPECT_NE(testing::Recorded{req}.head.find("\r\ncontent-type: application/json"), std::string::npos) << req.head;

  auto held = send(base, std::nullopt, "GET", "/api/pontiq/info", std::nullopt, kQuick);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind, Error::Kind::Http);
  EXPECT_NE(held.error().text.find("imed out"), std::string::npos) << held.error().text;

  auto big = send(base, std::nullopt, "GET", "/api/pontiq/info", std::nullopt, kQuick);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(describe(big.error()), "http: the answer is longer than 262144 bytes");

  auto binary = send(base, std::nullopt, "GET", "/api/pontiq/info", std::nullopt, kQuick);
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().kind, Error::Kind::Http);
}

}  // namespace
}  // namespace talpontiq::client::http
