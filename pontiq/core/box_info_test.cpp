#include "pontiq/core/box_info.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace pontiq::core {
namespace {

using C = RoomErrorCode;

BoxInfoResult info(int64_t status, std::string_view body, std::optional<std::string> retry = std::nullopt) {
  return parseBoxInfoResponse(status, bytesOf(body), retry);
}

TEST(BoxInfoResponse, StatusTable) {
  struct Case {
    int64_t status;
    std::string body;
    std::optional<std::string> retry;
    BoxInfoResult want;
  };
  const std::string late = std::string(250, 'x') + "local mode only";
  const Case kCases[] = {
      {429, "", " 30 ", BoxInfoResult::failed(C::rateLimited, 30)},
      {429, "", "\t+7\u3000", BoxInfoResult::failed(C::rateLimited, 7)},
      {429, "", "-5", BoxInfoResult::failed(C::rateLimited, -5)},
      {429, "", "Wed, 21 Oct 2015 07:28:00 GMT", BoxInfoResult::failed(C::rateLimited)},
      {429, "", std::nullopt, BoxInfoResult::failed(C::rateLimited)},
      {429, "", "", BoxInfoResult::failed(C::rateLimited)},
      {429, "", "9223372036854775808", BoxInfoResult::failed(C::rateLimited)},
      {429, "", "+-3", BoxInfoResult::failed(C::rateLimited)},
      {429, "", "3 0", BoxInfoResult::failed(C::rateLimited)},
      {403, "LOCAL MODE ONLY: this box is set up for the room", std::nullopt, BoxInfoResult::failed(C::localModeOnly)},
      {403, late, std::nullopt, BoxInfoResult::failed(C::hostGuard)},
      {403, "", std::nullopt, BoxInfoResult::failed(C::hostGuard)},
      {403, "\xff local mode only", std::nullopt, BoxInfoResult::failed(C::localModeOnly)},
      {404, "", std::nullopt, BoxInfoResult::failed(C::protocol)},
      {401, "", std::nullopt, BoxInfoResult::failed(C::protocol)},
      {302, "", std::nullopt, BoxInfoResult::failed(C::protocol)},
      {500, "", " 3", BoxInfoResult::failed(C::internal)},
      {503, "", std::nullopt, BoxInfoResult::failed(C::internal)},
      {599, "", std::nullopt, BoxInfoResult::failed(C::internal)},
      {600, "", std::nullopt, BoxInfoResult::failed(C::protocol)},
      {0, "", std::nullopt, BoxInfoResult::failed(C::protocol)},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(info(c.status, c.body, c.retry), c.want) << c.status << " " << c.body << " " << c.retry.value_or("-");
  }
  // "local mode only" must lie wholly inside the first 256 bytes.
  EXPECT_EQ(info(403, std::string(241, 'x') + "local mode only"), BoxInfoResult::failed(C::localModeOnly));
  EXPECT_EQ(info(403, std::string(242, 'x') + "local mode only"), BoxInfoResult::failed(C::hostGuard));
}

TEST(BoxInfoResponse, BodyOf200) {
  BoxInfo full{"box-1", "Blue Room", true, BoxPresence::cable, true};
  EXPECT_EQ(info(200, R"({"box_id":"box-1","room_name":"Blue Room","roles":true,"presence":"cable","auto_link":true,
                          "extra":[1,2]})"),
            BoxInfoResult::ok(full));
  BoxInfo plain{"b", "Word", false, std::nullopt, false};
  struct Case {
    std::string body;
    std::optional<BoxInfo> want;
  };
  const Case kCases[] = {
      {R"({"box_id":"b","room_name":"  Word\n"})", plain},
      {R"({"box_id":"b","room_name":"Word","auto_link":1,"roles":"true"})", plain},
      {R"({"box_id":"b","room_name":"Word","presence":"Cable"})", plain},
      {R"({"box_id":"b","room_name":"Word","presence":true})", plain},
      {R"({"box_id":"b","room_name":"Word","presence":"network"})",
       BoxInfo{"b", "Word", false, BoxPresence::network, false}},
      {R"({"box_id":" b ","room_name":"Word"})", BoxInfo{" b ", "Word", false, std::nullopt, false}},
      {R"({"box_id":"b","room_name":"   "})", std::nullopt},
      {R"({"box_id":"","room_name":"Word"})", std::nullopt},
      {R"({"box_id":7,"room_name":"Word"})", std::nullopt},
      {R"({"room_name":"Word"})", std::nullopt},
      {R"({"box_id":"b"})", std::nullopt},
      {R"([{"box_id":"b","room_name":"Word"}])", std::nullopt},
      {R"("box")", std::nullopt},
      {"", std::nullopt},
      {"{\"box_id\":\"" + std::string(200, 'i') + "\",\"room_name\":\"Word\"}",
       BoxInfo{std::string(200, 'i'), "Word", false, std::nullopt, false}},
      {"{\"box_id\":\"" + std::string(201, 'i') + "\",\"room_name\":\"Word\"}", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(info(200, c.body), c.want ? BoxInfoResult::ok(*c.want) : BoxInfoResult::failed(C::protocol)) << c.body;
  }
  // A long room name is cut at 200 UTF-16 units without splitting a scalar (each emoji is two).
  std::string emoji;
  for (int i = 0; i < 101; ++i) emoji += "\xF0\x9F\x98\x80";
  const auto r = info(200, R"({"box_id":"b","room_name":")" + emoji + "\"}");
  ASSERT_TRUE(r.isOK());
  EXPECT_EQ(r.info->roomName, emoji.substr(0, 400));
}

std::optional<HTTPReply> reply(std::string_view raw) {
  return parseHTTPReply(bytesOf(raw));
}
Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(HTTPReply, StatusLineAndHeaders) {
  auto r = reply("HTTP/1.0 200\r\nContent-Type : application/json\r\nX-A: 1\r\nx-a:  2 \r\n\r\nbody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"content-type", "application/json"}, {"x-a", "2"}}));
  EXPECT_EQ(r->body, bytes("body"));

  r = reply("HTTP/1.1   429   Too Many Requests\r\nRetry-After: 5\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_TRUE(r->body.empty());

  for (std::string_view bad : {
           "HTTP/2 200 OK\r\n\r\n",
           "HTTP/1.1 2000 OK\r\n\r\n",
           "HTTP/1.1 20 OK\r\n\r\n",
           "HTTP/1.1 2x0 OK\r\n\r\n",
           "HTTP/1.1\r\n\r\n",
           "http/1.1 200 OK\r\n\r\n",
           "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
           "HTTP/1.1 200 OK\r\nA: b\n\n",  // a lone LF ends no line and no head
           "HTTP/1.1 200 OK\r\nA: b",
           "",
       }) {
    EXPECT_FALSE(reply(bad).has_value()) << bad;
  }
  // A lone LF stays inside a header line.
  r = reply("HTTP/1.1 200 OK\r\nA: b\nc\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.at("a"), "b\nc");
}

TEST(HTTPReply, BodyRules) {
  struct Case {
    std::string raw;
    std::optional<std::string> body;
  };
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const Case kCases[] = {
      {head + "Content-Length: 5\r\n\r\n0123456789", "01234"},
      {head + "Content-Length: +5\r\n\r\n0123456789", "01234"},
      {head + "Content-Length: 10\r\n\r\n0123456789", "0123456789"},
      {head + "Content-Length: 0\r\n\r\n0123456789", ""},
      {head + "Content-Length: 5\r\n\r\n012", std::nullopt},
      {head + "Content-Length:\r\n\r\n012", std::nullopt},
      {head + "Content-Length: -1\r\n\r\n012", std::nullopt},
      {head + "Content-Length: 1 2\r\n\r\n012", std::nullopt},
      {head + "\r\nall of it\r\n\r\n", "all of it\r\n\r\n"},
      {head + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {head + "Transfer-Encoding: gzip, Chunked\r\nContent-Length: 1\r\n\r\n4\r\nWiki\r\n0\r\nTrailer: x\r\n", "Wiki"},
      {head + "Transfer-Encoding: chunked\r\n\r\n;ext\r\nab\r\n0\r\n\r\n", std::nullopt},
      {head + "Transfer-Encoding: chunked\r\n\r\n;2\r\nab\r\n0\r\n\r\n", "ab"},
      {head + "Transfer-Encoding: chunked\r\n\r\n 2 \r\nab\r\n0\r\n", "ab"},
      {head + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n", "0123456789"},
      {head + "Transfer-Encoding: chunked\r\n\r\n4\r\nWikiXX0\r\n\r\n", std::nullopt},
      {head + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki", std::nullopt},
      {head + "Transfer-Encoding: chunked\r\n\r\n000000004\r\nWiki\r\n0\r\n\r\n", std::nullopt},
      {head + "Transfer-Encoding: chunked\r\n\r\n00000004\r\nWiki\r\n0\r\n\r\n", "Wiki"},
      {head + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", std::nullopt},
      {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nWiki\r\n0\r\n\r\n", std::nullopt},
      {head + "Transfer-Encoding: chunked\r\n\r\n-4\r\nWiki\r\n0\r\n\r\n", std::nullopt},
      {head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nWiki\r\n0\r\n\r\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto r = reply(c.raw);
    if (!c.body) {
      EXPECT_FALSE(r.has_value()) << c.raw;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.raw;
    EXPECT_EQ(r->body, bytes(*c.body)) << c.raw;
  }
}

TEST(BoundedBody, KeepsUpToTheLimitThenNothing) {
  BoundedBody b(16384);
  EXPECT_TRUE(b.append(Bytes(10000, 1)));
  EXPECT_TRUE(b.append(Bytes(6384, 2)));
  EXPECT_EQ(b.data().size(), 16384u);
  EXPECT_FALSE(b.overflowed());
  EXPECT_FALSE(b.append(Bytes(1, 3)));
  EXPECT_TRUE(b.data().empty());
  EXPECT_TRUE(b.overflowed());
  EXPECT_FALSE(b.append(Bytes()));
  EXPECT_TRUE(b.data().empty());
  BoundedBody zero(0);
  EXPECT_TRUE(zero.append(Bytes()));
  EXPECT_FALSE(zero.append(Bytes(1, 0)));
}

std::string infoWithKey(std::string_view key) {
  return R"({"box_id":"b","authority":{"public_key":")" + std::string(key) + "\"}}";
}

TEST(AuthorityFingerprint, FromTheInfoBody) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b8e9f8e20.
  const std::string zeros(43, 'A');
  EXPECT_EQ(authorityFingerprint(bytesOf(infoWithKey(zeros))), "66687aadf862bd776c8fc18b8e9f8e20");
  // The URL-safe letters stand for "+" and "/".
  Bytes key(32, 0xFB);
  key[31] = 0xFF;
  std::string urlSafe = tal::base::encodeBase64(key);
  urlSafe.resize(43);
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_TRUE(authorityFingerprint(bytesOf(infoWithKey(urlSafe))).has_value()) << urlSafe;
  for (const std::string& bad : {
           zeros + "=",
           std::string(42, 'A'),        // 31 bytes
           std::string(44, 'A'),        // 33 bytes
           std::string(41, 'A'),        // a length that leaves 1
           std::string(42, 'A') + "+",  // only the URL-safe alphabet
           std::string(""),
       }) {
    EXPECT_FALSE(authorityFingerprint(bytesOf(infoWithKey(bad))).has_value()) << bad;
  }
  for (std::string_view body :
       {R"({"authority":{"public_key":7}})", R"({"authority":"x"})", R"({"public_key":"AAAA"})", R"([])", "not json"}) {
    EXPECT_FALSE(authorityFingerprint(bytesOf(body)).has_value()) << body;
  }
}

TEST(ScrubDetail, HexRunsBecomeAnEllipsis) {
  const std::string digest(64, 'a');
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {"dtls fingerprint mismatch", "dtls fingerprint mismatch"},
      {"peer AB:CD:EF:01:23:45:67:89 gone", "peer \u2026 gone"},
      {"run 0123456789abcde kept", "run 0123456789abcde kept"},
      {digest + ": gone", "\u2026: gone"},
      {"add a bed", "add a bed"},
      {digest + " bye", "\u2026ye"},
      {"id=" + std::string(16, 'F') + "!", "id=\u2026!"},
      {"\uFF10\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF21\uFF22\uFF23\uFF24\uFF25\uFF26 x",
       "\u2026 x"},
      // A digit with a combining mark is one character and no digit.
      {"0123456789abcde\u0301f", "0123456789abcde\u0301f"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(scrubDetail(c.in), c.out) << c.in;
  EXPECT_EQ(scrubDetail(std::string(300, 'z')), std::string(200, 'z'));
}

}  // namespace
}  // namespace pontiq::core
