#include "screensaver/core/canvas_link.h"

#include <gtest/gtest.h>

namespace tal::screensaver {
namespace {

SaverConfig config(bool audio = false, std::optional<std::string> group = std::nullopt) {
  SaverConfig c;
  c.origin = *Origin::parse("https://canvas.example.com");
  c.teamId = "t1";
  c.sessionToken = "secret-token";
  c.rotation = Rotation::fast;
  c.audio = audio;
  c.group = std::move(group);
  return c;
}

TEST(CanvasLink, PercentEncode) {
  EXPECT_EQ(CanvasLink::percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(CanvasLink::percentEncode("a b"), "a%20b");
  EXPECT_EQ(CanvasLink::percentEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(CanvasLink::percentEncode("/?=&%"), "%2F%3F%3D%26%25");
}

TEST(CanvasLink, PathAndQuery) {
  EXPECT_EQ(CanvasLink::canvasPathAndQuery(config(), DisplayPosition{2, 3}),
            "/team/t1/canvas?rotation=fast&display=2&displays=3&group=screensaver");
  EXPECT_EQ(CanvasLink::canvasPathAndQuery(config(true, "lobby"), DisplayPosition{2, 3}),
            "/team/t1/canvas?rotation=fast&display=2&displays=3&group=lobby&audio=1");
  EXPECT_EQ(CanvasLink::canvasPathAndQuery(config(), std::nullopt), "/team/t1/canvas?rotation=fast&group=screensaver");
}

TEST(CanvasLink, HandoffNeedsAValidDisplayAndNeverCarriesTheToken) {
  const auto url = CanvasLink::handoffURL(config(), DisplayPosition{1, 1});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://canvas.example.com/api/auth/webview-handoff?redirect="
            "%2Fteam%2Ft1%2Fcanvas%3Frotation%3Dfast%26display%3D1%26displays%3D1%26group%3Dscreensaver");
  EXPECT_EQ(url->find("secret-token"), std::string::npos);
  for (auto d : {std::optional<DisplayPosition>{}, std::optional<DisplayPosition>{DisplayPosition{0, 1}},
                 std::optional<DisplayPosition>{DisplayPosition{2, 1}},
                 std::optional<DisplayPosition>{DisplayPosition{17, 17}}}) {
    EXPECT_FALSE(CanvasLink::handoffURL(config(), d));
  }
  EXPECT_EQ(CanvasLink::demoURL(*Origin::parse("http://localhost:8080")), "http://localhost:8080/cast/demo");
}

TEST(NavigationPolicy, MainFrame) {
  const NavigationPolicy team(config());
  const auto demo = NavigationPolicy::demo(*Origin::parse("https://canvas.example.com"));
  struct Case {
    const NavigationPolicy* policy;
    std::optional<std::string_view> url;
    MainFrameDecision want;
  };
  using enum MainFrameDecision;
  const Case cases[] = {
      {&team, "https://canvas.example.com/team/t1/canvas?rotation=slow&x=1", allow},
      {&team, "https://canvas.example.com:443/team/t1/canvas", allow},
      {&team, "https://canvas.example.com/api/auth/webview-handoff?redirect=x", allow},
      {&team, "https://canvas.example.com/login", reconnect},
      {&team, "https://canvas.example.com:8443/team/t1/canvas", reconnect},
      {&team, "https://other.example.com/team/t1/canvas", reconnect},
      {&team, "about:blank", reconnect},
      {&team, std::nullopt, reconnect},
      {&team, "https://canvas.example.com/team/T1/canvas", reconnect},
      // The query is never looked at, also where a browser leaves characters unescaped.
      {&team, "https://canvas.example.com/team/t1/canvas?filter={a|b}&ids=[1]&p=50%", allow},
      {&team, "https://canvas.example.com/team/t1/canvas#top|x", allow},
      {&team, "https://canvas.example.com/team/t1/canvas?a b", reconnect},
      {&demo, "https://canvas.example.com/cast/demo?x", allow},
      {&demo, "https://canvas.example.com/api/auth/webview-handoff", reconnect},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy->mainFrame(c.url), c.want) << c.url.value_or("<none>");
  EXPECT_TRUE(team.isPage("https://canvas.example.com/team/t1/canvas?q"));
  EXPECT_FALSE(team.isPage("https://canvas.example.com/api/auth/webview-handoff"));
  EXPECT_FALSE(team.isPage(std::nullopt));
}

TEST(NavigationPolicy, Subframes) {
  const NavigationPolicy secure(config());
  SaverConfig local = config();
  local.origin = *Origin::parse("http://localhost:3000");
  const NavigationPolicy loopback(local);
  struct Case {
    const NavigationPolicy* policy;
    std::optional<std::string_view> url;
    bool want;
  };
  const Case cases[] = {
      {&secure, "HTTPS://anywhere.example/x", true},
      {&secure, "about:srcdoc", true},
      {&secure, "data:text/plain,hi", true},
      {&secure, "blob:https://a.example/uuid", true},
      {&secure, "http://anywhere.example/", false},
      {&loopback, "http://anywhere.example/", true},
      {&secure, "file:///etc/passwd", false},
      {&secure, "javascript:alert(1)", false},
      {&secure, "/relative/path", false},
      {&secure, std::nullopt, false},
      // Only the scheme decides, however the rest is written.
      {&secure, "data:text/html,<p>hi there</p>", true},
      {&secure, "about:blank#a b", true},
      {&secure, "1http://x/", false},
      {&secure, ":x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy->allowsSubframe(c.url), c.want) << c.url.value_or("<none>");
}

}  // namespace
}  // namespace tal::screensaver
