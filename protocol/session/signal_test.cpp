#include "protocol/session/signal.h"

#include <gtest/gtest.h>

#include <random>

namespace talpontiq::session::signal {
namespace {

using Kind = Signal::Kind;

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(SignalWrite, EachKindWithItsField) {
  EXPECT_EQ(Signal::hello("AA").to_json(), R"({"t":"hello","b":"AA"})");
  EXPECT_EQ(Signal::welcome("AQ").to_json(), R"({"t":"welcome","b":"AQ"})");
  EXPECT_EQ(Signal::offer("v=0").to_json(), R"({"t":"offer","sdp":"v=0"})");
  EXPECT_EQ(Signal::answer("").to_json(), R"({"t":"answer","sdp":""})");
  EXPECT_EQ(Signal::error("x").to_json(), R"({"t":"error","b":"x"})");
}

TEST(SignalWrite, EscapesOnlyWhatJsonRequires) {
  const std::string field = std::string("q\"b\\/\r\n\t\b\f") + '\x00' + "\x01\x1f\x7f" + "é✓";
  EXPECT_EQ(Signal::offer(field).to_json(),
            std::string(R"({"t":"offer","sdp":"q\"b\\/\r\n\t\b\f\u0000\u0001\u001f)") + "\x7f" + "é✓\"}");
  EXPECT_EQ(Signal::from_json(Signal::offer(field).to_json()), Signal::offer(field));
}

TEST(SignalWrite, RoundTripsRandomText) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "\"", "\\", "\n", "\r", std::string(1, '\0'), "\x1b", "é",
                                "😀", "/",  " ",  "{",  "}"};
  for (int round = 0; round < 200; ++round) {
    std::string field;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) field += pieces[rng() % std::size(pieces)];
    for (const Kind k : {Kind::Hello, Kind::Welcome, Kind::Offer, Kind::Answer, Kind::Error}) {
      const Signal s(k, field);
      const auto back = Signal::from_json(s.to_json());
      ASSERT_TRUE(back.has_value()) << s.to_json();
      EXPECT_EQ(*back, s);
    }
  }
}

struct ReadCase {
  std::string text;
  std::optional<Signal> want;  // none: malformed
};

TEST(SignalRead, Cases) {
  const ReadCase cases[] = {
      {R"({"t":"hello","b":"AA"})", Signal::hello("AA")},
      {R"({"t":"welcome","b":""})", Signal::welcome("")},
      {R"({"t":"offer","sdp":"v=0\r\n"})", Signal::offer("v=0\r\n")},
      {R"({"sdp":"x","t":"answer"})", Signal::answer("x")},
      {R"({"t":"error","b":"AQ"})", Signal::error("AQ")},
      {" \t\r\n{ \"t\" : \"hello\" ,\n \"b\" : \"AA\" } \r\n\t ", Signal::hello("AA")},
      {"{\"t\":\"hello\",\"b\":\"AA\"}\n", Signal::hello("AA")},
      {R"({"t":"offer","sdp":"\ud83d\ude00 \u00e9 \/"})", Signal::offer("😀 é /")},
      // Unknown, repeated, missing or mistyped members.
      {R"({"t":"hello","b":"AA","x":1})", std::nullopt},
      {R"({"t":"hello","sdp":"AA"})", std::nullopt},
      {R"({"t":"offer","b":"AA"})", std::nullopt},
      {R"({"t":"hello","b":"AA","sdp":"x"})", std::nullopt},
      {R"({"t":"hello","b":"AA","b":"AA"})", std::nullopt},
      {R"({"t":"hello","t":"hello","b":"AA"})", std::nullopt},
      {R"({"t":"hello"})", std::nullopt},
      {R"({"b":"AA"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"t":"Hello","b":"AA"})", std::nullopt},
      {R"({"t":"bye","b":"AA"})", std::nullopt},
      {R"({"t":1,"b":"AA"})", std::nullopt},
      {R"({"t":"hello","b":null})", std::nullopt},
      {R"({"t":"hello","b":["AA"]})", std::nullopt},
      {R"({"t":"hello","b":{"x":"AA"}})", std::nullopt},
      {R"({"t":"hello","b":"AA","x":{}})", std::nullopt},
      // Other shapes and broken JSON.
      {R"(["hello","AA"])", std::nullopt},
      {R"("hello")", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"t":"hello","b":"AA"}x)", std::nullopt},
      {R"({"t":"hello","b":"AA"}{})", std::nullopt},
      {R"({"t":"hello","b":"AA"} /**/)", std::nullopt},
      {"{\"t\":\"hello\",\"b\":\"AA\"}\v", std::nullopt},
      {R"({"t":"hello","b":"AA",})", std::nullopt},
      {R"({"t":"hello","b":"AA")", std::nullopt},
      {R"({'t':'hello','b':'AA'})", std::nullopt},
      {R"({"t":"hello","b":"\ud800"})", std::nullopt},
      {R"({"t":"hello","b":"\udc00\ud800"})", std::nullopt},
      {R"({"t":"hello","b":"\x"})", std::nullopt},
      {R"({"t":"hello","b":"\u12"})", std::nullopt},
      {"{\"t\":\"hello\",\"b\":\"a\nb\"}", std::nullopt},  // raw control character in a string
      {"{\"t\":\"hello\",\"b\":\"\xff\"}", std::nullopt},  // not UTF-8
      {std::string("{\"t\":\"hello\",\"b\":\"AA\"}\0", 23), std::nullopt},
      {std::string("{\"t\":\"hello\",\"b\":\"AA\"}\0garbage", 30), std::nullopt},
      {"\xEF\xBB\xBF{\"t\":\"hello\",\"b\":\"AA\"}", std::nullopt},  // byte-order mark
  };
  for (const auto& c : cases) {
    const auto got = Signal::from_json(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), SignalError::malformed()) << c.text;
    }
  }
}

TEST(SignalRead, SizeLimitIsOnRawText) {
  const std::string head = R"({"t":"offer","sdp":")";
  const std::string tail = R"("})";
  const std::string exact = head + std::string(kMaxFrameBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 32768u);
  ASSERT_TRUE(Signal::from_json(exact).has_value());
  EXPECT_EQ(Signal::from_json(exact)->field().size(), exact.size() - head.size() - tail.size());

  const std::string over = exact + " ";  // still valid JSON, but one byte too long
  ASSERT_EQ(over.size(), 32769u);
  EXPECT_EQ(Signal::from_json(over).error(), SignalError::too_large());
  EXPECT_EQ(Signal::from_json(std::string(1 << 20, '[')).error(), SignalError::too_large());
}

TEST(SignalRead, DeepNestingIsRefusedNotRecursed) {
  const std::string deep = R"({"t":"hello","b":)" + std::string(10000, '[');
  EXPECT_EQ(Signal::from_json(deep).error(), SignalError::malformed());
}

TEST(SignalError, Texts) {
  EXPECT_EQ(describe(SignalError::too_large()), "signaling frame is longer than 32768 bytes");
  EXPECT_EQ(describe(SignalError::malformed()), "malformed signaling frame");
}

struct Base64Case {
  std::vector<uint8_t> raw;
  std::string text;
};

TEST(Base64, EncodeAndDecodeCanonical) {
  const Base64Case cases[] = {
      {{}, ""},
      {{0x00}, "AA"},
      {bytes("a"), "YQ"},
      {bytes("ab"), "YWI"},
      {bytes("abc"), "YWJj"},
      {bytes("abcd"), "YWJjZA"},
      {{0xfb, 0xff}, "-_8"},
      {{0xff, 0xff, 0xff}, "____"},
      {{0xfb, 0xef, 0xbe}, "----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.raw), c.text);
    const auto back = decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.raw) << c.text;
  }
}

TEST(Base64, DecodeRefusesEveryNonCanonicalText) {
  const std::string refused[] = {
      "YWJj=",
      "YQ==",
      "YQ=",
      "=",  // padding
      "YR",
      "YWK",
      "AB",
      "_x",
      "AAB",  // non-zero unused bits
      "A",
      "YWJjZ",
      "AAAAA",  // a lone character in the last group
      "YW+j",
      "YW/j",
      "YW j",
      "YW\nj",
      "YWJ\xc3\xa9",  // outside the URL-safe alphabet
      std::string("YW\0j", 4),
  };
  for (const auto& t : refused) EXPECT_FALSE(decode(t).has_value()) << t;
}

TEST(Base64, DecodeLengthLimit) {
  const std::string at_limit(4096, 'A');
  ASSERT_TRUE(decode(at_limit).has_value());
  EXPECT_EQ(decode(at_limit)->size(), 3072u);
  EXPECT_FALSE(decode(std::string(4097, 'A')).has_value());
  EXPECT_FALSE(decode(std::string(4098, 'A')).has_value());
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(3);
  for (size_t n = 0; n <= 3072; n += (n < 40 ? 1 : 97)) {
    std::vector<uint8_t> raw(n);
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    const auto text = encode(raw);
    EXPECT_EQ(text.size(), n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
    EXPECT_EQ(decode(text), raw);
  }
}

}  // namespace
}  // namespace talpontiq::session::signal
