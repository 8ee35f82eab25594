#include "screen/ax/ax_reader.h"

#include <gtest/gtest.h>

#include "platform/accessibility/sim_accessibility.h"

namespace tal::screen {
namespace {

using platform::accessibility::SimAccessibility;
namespace ax = platform::accessibility;

constexpr int32_t kPid = 4242;

// An editor: a window with a toolbar button, a label, a text field and a web area holding a form
// field and a link.
constexpr const char* kEditor = R"({"id":"app","AXRole":"AXApplication","AXTitle":"Editor",
  "AXFocusedUIElement":{"ref":"field"},"children":[
  {"id":"win","AXRole":"AXWindow","AXTitle":"Doc","AXPosition":{"x":100,"y":50},"AXSize":{"w":800,"h":600},
   "children":[
    {"id":"ok","AXRole":"AXButton","AXTitle":"OK","AXPosition":{"x":120,"y":100},"AXSize":{"w":80,"h":30},
     "AXEnabled":true,"AXFocused":false,"AXIdentifier":"okButton"},
    {"id":"label","AXRole":"AXStaticText","AXValue":"Hello","AXPosition":{"x":120,"y":140},"AXSize":{"w":80,"h":20}},
    {"id":"field","AXRole":"AXTextField","AXValue":"typed secret","AXPosition":{"x":120,"y":170},
     "AXSize":{"w":200,"h":24}},
    {"id":"web","AXRole":"AXWebArea","AXURL":{"url":"https://ann:hunter2@intra.example/page?q=1#top"},
     "AXDOMClassList":["main","wide"],"ChromeAXNodeId":1234,"AXNumberOfCharacters":"not a number",
     "AXPosition":{"x":100,"y":300},"AXSize":{"w":800,"h":350},"children":[
      {"id":"inform","AXRole":"AXStaticText","AXValue":"draft","AXEditableAncestor":{"ref":"web"}},
      {"id":"link","AXRole":"AXLink","AXValue":{"url":"https://bob:pw@example.com/a#b"}}]}]},
  {"id":"win2","AXRole":"AXWindow","AXTitle":"Other","AXPosition":{"x":102,"y":52}}]})";

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.addApplication(kPid, kEditor)); }
  ax::Element el(const char* id) { return sim.element(id); }

  base::ManualClock clock;
  SimAccessibility sim{&clock};
  AXReader reader{sim, clock, kPid};
};

TEST_F(ReaderTest, InfoIsOneBatchedRequestConvertedFieldByField) {
  sim.clearLog();
  const auto ok = reader.info(el("ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(reader.calls(), 1);
  // One request carrying the sixteen names in their order.
  ASSERT_EQ(sim.log().size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(sim.log()[i].attribute, AXReader::attributes[i]);
    EXPECT_EQ(sim.log()[i].kind, SimAccessibility::Kind::multiple);
  }
  EXPECT_EQ(ok->role, "AXButton");
  EXPECT_EQ(ok->title, "OK");
  EXPECT_EQ(ok->axIdentifier, "okButton");
  EXPECT_EQ(ok->position, (Point{120, 100}));
  EXPECT_EQ(ok->size, (ax::Size{80, 30}));
  EXPECT_EQ(ok->enabled, true);
  EXPECT_EQ(ok->focused, false);
  ASSERT_TRUE(ok->parent);
  EXPECT_TRUE(ax::sameElement(*ok->parent, el("win")));
  EXPECT_FALSE(ok->inEditableRegion);

  const auto web = reader.info(el("web"));
  ASSERT_TRUE(web);
  // The page's credentials are dropped; query and fragment stay.
  EXPECT_EQ(web->url, "https://intra.example/page?q=1#top");
  EXPECT_EQ(web->domClass, "main wide");
  EXPECT_EQ(web->chromeNodeID, "1234");
  EXPECT_FALSE(web->numberOfCharacters);  // not a number
  // Missing attributes keep their defaults.
  EXPECT_EQ(web->title, "");
  EXPECT_FALSE(web->enabled);
  EXPECT_FALSE(web->focused);

  const auto inform = reader.info(el("inform"));
  ASSERT_TRUE(inform);
  EXPECT_TRUE(inform->inEditableRegion);
  EXPECT_FALSE(inform->position);
}

TEST_F(ReaderTest, CannotCompleteTripsTheBreakerOtherErrorsDoNot) {
  sim.removeNode("label");
  EXPECT_FALSE(reader.info(el("label")));
  EXPECT_EQ(reader.timeouts(), 0);
  EXPECT_EQ(reader.breakerUntilNs(), 0u);

  const int64_t spellStart = clock.monotonicNanos();
  sim.cannotComplete(kPid, spellStart, spellStart + 10 * base::kNanosPerSecond);
  EXPECT_FALSE(reader.info(el("ok")));
  EXPECT_EQ(reader.timeouts(), 1);
  EXPECT_EQ(reader.calls(), 2);
  // The request waited its 0.5 s timeout; the breaker then opens for 2 s from that moment.
  EXPECT_EQ(clock.monotonicNanos(), spellStart + 500'000'000);
  EXPECT_EQ(reader.breakerUntilNs(), static_cast<uint64_t>(clock.monotonicNanos()) + AXReader::kBreakerNs);
  EXPECT_TRUE(reader.breakerOpen());

  // The reader never refuses while the breaker is open; every later trip moves it on.
  EXPECT_FALSE(reader.attribute(el("ok"), "AXTitle"));
  EXPECT_EQ(reader.timeouts(), 2);
  EXPECT_EQ(reader.breakerUntilNs(), static_cast<uint64_t>(clock.monotonicNanos()) + AXReader::kBreakerNs);
  EXPECT_TRUE(reader.children(el("win"), 5).empty());
  EXPECT_FALSE(reader.hitTest({130, 110}));
  EXPECT_EQ(reader.timeouts(), 4);
}

TEST_F(ReaderTest, BreakerClosesByItself) {
  sim.cannotComplete(kPid, clock.monotonicNanos(), clock.monotonicNanos() + 1);
  EXPECT_FALSE(reader.info(el("ok")));
  EXPECT_TRUE(reader.breakerOpen());
  clock.advance(AXReader::kBreakerNs - 1);
  EXPECT_TRUE(reader.breakerOpen());
  clock.advance(1);
  EXPECT_FALSE(reader.breakerOpen());
  EXPECT_TRUE(reader.info(el("ok")));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReaderValue, ShortAndLongPathsAndTheirLimits) {
  const std::string e = "e\xCC\x81";  // one user-perceived character of two code points
  struct Case {
    const char* name;
    std::string node;  // attributes of the node under test
    std::optional<std::string> want;
    size_t valueAsks;
    size_t rangeAsks;
  };
  const std::vector<Case> cases = {
      {"200 characters: short path", R"("AXNumberOfCharacters":200,"AXValue":")" + repeat("a", 200) + "\"",
       repeat("a", 200), 1, 0},
      {"201 characters: visible range, never the value",
       R"("AXNumberOfCharacters":201,"AXValue":")" + repeat("b", 201) + "\"", repeat("b", 200), 0, 1},
      {"visible range of length 0",
       R"("AXNumberOfCharacters":900,"AXVisibleCharacterRange":{"location":5,"length":0},
        "AXValue":")" +
           repeat("c", 900) + "\"",
       std::nullopt, 0, 0},
      {"visible range of 500 narrowed to 200",
       R"("AXNumberOfCharacters":900,"AXVisibleCharacterRange":{"location":10,"length":500},"AXValue":")" +
           repeat("0123456789", 90) + "\"",
       repeat("0123456789", 20), 0, 1},
      {"empty text", R"("AXValue":"")", std::nullopt, 1, 0},
      {"number, however long", R"("AXValue":12345678901234)", "12345678901234", 1, 0},
      {"fraction", R"("AXValue":0.25)", "0.25", 1, 0},
      {"a check box's Boolean", R"("AXValue":true)", "1", 1, 0},
      {"URL without its credentials", R"("AXValue":{"url":"https://bob:pw@example.com/a#b"})",
       "https://example.com/a#b", 1, 0},
      {"a point is no value", R"("AXValue":{"x":1,"y":2})", std::nullopt, 1, 0},
      {"cut at whole characters", R"("AXValue":")" + repeat(e, 250) + "\"", repeat(e, 200), 1, 0},
      {"no value", R"("AXTitle":"t")", std::nullopt, 1, 0},
      {"editable region: nothing asked", R"("AXValue":"x","AXEditableAncestor":{"ref":"win"})", std::nullopt, 0, 0},
      {"text field role: nothing asked", R"("AXRole":"AXTextField","AXValue":"x")", std::nullopt, 0, 0},
      {"search field subrole: nothing asked", R"("AXSubrole":"AXSearchField","AXValue":"x")", std::nullopt, 0, 0},
      {"secure subrole: nothing asked", R"("AXRole":"AXGroup","AXSubrole":"AXSecureTextField","AXValue":"x")",
       std::nullopt, 0, 0},
      {"secure role: nothing asked", R"("AXRole":"MySecureThing","AXValue":"x")", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    SimAccessibility sim(&clock);
    std::string node = c.node;
    if (node.find("\"AXRole\"") == std::string::npos) node += R"(,"AXRole":"AXStaticText")";
    ASSERT_TRUE(sim.addApplication(
        1,
        R"({"id":"app","AXRole":"AXApplication","children":[{"id":"win","AXRole":"AXWindow","children":[{"id":"n",)" +
            node + "}]}]}"));
    AXReader reader(sim, clock, 1);
    const auto info = reader.info(sim.element("n"));
    ASSERT_TRUE(info);
    sim.clearLog();
    EXPECT_EQ(reader.value(sim.element("n"), *info), c.want);
    EXPECT_EQ(sim.asked("AXValue"), c.valueAsks);
    EXPECT_EQ(sim.asked("AXStringForRange"), c.rangeAsks);
  }
}

TEST_F(ReaderTest, ChildrenAreBoundedAtTheSource) {
  const int64_t before = reader.calls();
  sim.clearLog();
  EXPECT_TRUE(reader.children(el("win"), 0).empty());
  EXPECT_TRUE(reader.children(el("win"), -3).empty());
  EXPECT_EQ(reader.calls(), before);
  EXPECT_TRUE(sim.log().empty());

  const auto two = reader.children(el("win"), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(ax::sameElement(two[0], el("ok")));
  EXPECT_TRUE(ax::sameElement(two[1], el("label")));
  EXPECT_EQ(reader.children(el("win"), 100).size(), 4u);
  // Members that are not elements are dropped.
  sim.setAttribute("ok", "AXChildren", ax::Value(ax::Array{{ax::Value(std::string("x")), ax::Value(el("label"))}}));
  EXPECT_EQ(reader.children(el("ok"), 5).size(), 1u);
  EXPECT_TRUE(reader.children(el("gone"), 5).empty());
}

TEST_F(ReaderTest, HitTestFocusAndMatchingWindow) {
  const auto hit = reader.hitTest({130.5, 110.25});
  ASSERT_TRUE(hit);
  EXPECT_EQ(SimAccessibility::idOf(*hit), "ok");
  EXPECT_FALSE(reader.hitTest({5, 5}));
  // Asked of the application element, never of the desktop.
  EXPECT_EQ(sim.log().back().element, "app");

  const auto focused = reader.focusedElement();
  ASSERT_TRUE(focused);
  EXPECT_EQ(SimAccessibility::idOf(*focused), "field");

  // The first matching window in the application's order wins; one without a size never matches.
  sim.setAttribute("win2", "AXSize", ax::Value(ax::Size{800, 600}));
  const auto w = reader.window(Rect{101, 51, 799, 601}, 4);
  ASSERT_TRUE(w);
  EXPECT_EQ(SimAccessibility::idOf(w->first), "win");
  EXPECT_EQ(w->second.title, "Doc");
  sim.removeAttribute("win", "AXSize");
  const auto second = reader.window(Rect{101, 51, 799, 601}, 4);
  ASSERT_TRUE(second);
  EXPECT_EQ(SimAccessibility::idOf(second->first), "win2");
  sim.removeAttribute("win2", "AXSize");
  EXPECT_FALSE(reader.window(Rect{101, 51, 799, 601}, 4));
}

TEST(FramesMatch, EachEdgeWithinTolerance) {
  const Rect a{100, 50, 800, 600};
  EXPECT_TRUE(AXReader::framesMatch(a, Rect{103, 47, 804, 596}, 4));
  EXPECT_TRUE(AXReader::framesMatch(a, Rect{104, 50, 800, 600}, 4));
  EXPECT_FALSE(AXReader::framesMatch(a, Rect{104.5, 50, 800, 600}, 4));
  EXPECT_FALSE(AXReader::framesMatch(a, Rect{100, 50, 800, 605}, 4));
  EXPECT_TRUE(AXReader::framesMatch(a, Rect{900, 650, -800, -600}, 0));  // the same rectangle, mirrored
}

TEST_F(ReaderTest, ChainEndsAtTheWindowOrWhereAllowedTheApplication) {
  const auto c = reader.chain(el("inform"), 64, false);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 3u);
  EXPECT_EQ((*c)[0].info.role, "AXStaticText");
  EXPECT_EQ((*c)[1].info.role, "AXWebArea");
  EXPECT_EQ((*c)[2].info.role, "AXWindow");
  EXPECT_FALSE(reader.chain(el("inform"), 2, false));  // the depth limit
  EXPECT_TRUE(reader.chain(el("inform"), 3, false));
  EXPECT_FALSE(reader.chain(el("inform"), 0, false));

  // A node straight under the application.
  sim.setAttribute("win", "AXRole", ax::Value(std::string("AXGroup")));
  EXPECT_FALSE(reader.chain(el("ok"), 64, false));
  const auto toApp = reader.chain(el("ok"), 64, true);
  ASSERT_TRUE(toApp);
  EXPECT_EQ(toApp->back().info.role, "AXApplication");
  // The application alone is never a chain.
  EXPECT_FALSE(reader.chain(reader.app(), 64, true));
}

TEST(FirstCharacters, CountsUserPerceivedCharacters) {
  EXPECT_EQ(firstCharacters("abc", 2), "ab");
  EXPECT_EQ(firstCharacters("abc", 3), "abc");
  EXPECT_EQ(firstCharacters("", 3), "");
  // A flag is two code points, a family emoji seven; each is one character.
  EXPECT_EQ(firstCharacters("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x", 1), "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  EXPECT_EQ(firstCharacters(family + family, 1), family);
  EXPECT_EQ(firstCharacters("a\r\nb", 2), "a\r\n");
}

}  // namespace
}  // namespace tal::screen
