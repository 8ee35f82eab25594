#include "screensaver/core/origin.h"

#include <gtest/gtest.h>

namespace tal::screensaver {
namespace {

TEST(Origin, ParsesAndNormalises) {
  struct Case {
    std::string text;
    std::optional<Origin> want;
  };
  const Origin canvas{"https", "canvas.example.com", std::nullopt};
  const Case cases[] = {
      {"HTTPS://Canvas.Example.COM", canvas},
      {"https://canvas.example.com:443", canvas},
      {"https://canvas.example.com:443/", canvas},
      {"https://canvas.example.com/", canvas},
      {"https://canvas.example.com:8443", Origin{"https", "canvas.example.com", 8443}},
      {"https://canvas.example.com:0", std::nullopt},
      {"https://canvas.example.com:65536", std::nullopt},
      {"https://canvas.example.com/team", std::nullopt},
      {"https://canvas.example.com/?a=1", std::nullopt},
      {"https://canvas.example.com?", std::nullopt},
      {"https://canvas.example.com#top", std::nullopt},
      {"https://canvas.example.com#", std::nullopt},
      {"https://user@canvas.example.com", std::nullopt},
      {"https://user:pw@canvas.example.com", std::nullopt},
      {"http://localhost", Origin{"http", "localhost", std::nullopt}},
      {"http://localhost:8080", Origin{"http", "localhost", 8080}},
      {"http://localhost:80", Origin{"http", "localhost", std::nullopt}},
      {"http://127.0.0.1:3000", Origin{"http", "127.0.0.1", 3000}},
      {"http://canvas.example.com", std::nullopt},
      {"ftp://localhost", std::nullopt},
      {"wss://localhost", std::nullopt},
      {"https://canvas_example.com", std::nullopt},
      {"https://[::1]", std::nullopt},
      {"https://caf%C3%A9.example", std::nullopt},
      {"https://", std::nullopt},
      {"canvas.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Origin::parse(c.text), c.want) << c.text;
}

TEST(Origin, LengthLimitIs2048Bytes) {
  const std::string prefix = "https://";
  std::string host(2048 - prefix.size(), 'a');
  EXPECT_TRUE(Origin::parse(prefix + host));
  EXPECT_FALSE(Origin::parse(prefix + host + "a"));
}

TEST(Origin, SerializedWritesThePortOnlyWhenPresent) {
  EXPECT_EQ((Origin{"https", "h.example", 8443}).serialized(), "https://h.example:8443");
  EXPECT_EQ((Origin{"https", "h.example", std::nullopt}).serialized(), "https://h.example");
  EXPECT_EQ(Origin::parse(Origin::production().serialized()), Origin::production());
}

TEST(Origin, Matches) {
  const auto o = *Origin::parse("https://canvas.example.com");
  auto m = [&](std::string_view url) { return o.matches(*UrlComponents::parse(url)); };
  EXPECT_TRUE(m("https://canvas.example.com:443/team/x/canvas?y=1"));
  EXPECT_TRUE(m("HTTPS://CANVAS.example.com/"));
  EXPECT_FALSE(m("https://user@canvas.example.com/"));
  EXPECT_FALSE(m("https://canvas.example.com:8443/"));
  EXPECT_FALSE(m("http://canvas.example.com/"));
  EXPECT_FALSE(m("about:blank"));
}

}  // namespace
}  // namespace tal::screensaver
