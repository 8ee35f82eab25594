#include "screen/ax/ax_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/accessibility/sim_accessibility.h"

namespace tal::screen {
namespace {

using platform::accessibility::SimAccessibility;
namespace ax = platform::accessibility;

TEST(TextRules, EntryAndSecure) {
  struct Case {
    const char* role;
    const char* subrole;
    bool inEditableRegion;
    bool editable;
    bool secure;
  };
  const Case cases[] = {
      {"AXTextField", "", false, true, false},
      {"AXTextArea", "", false, true, false},
      {"AXComboBox", "", false, true, false},
      {"AXGroup", "AXSearchField", false, true, false},
      {"AXTextField", "AXSecureTextField", false, true, true},
      {"AXGroup", "AXSecureTextField", false, true, true},
      {"AXStaticText", "", true, true, false},
      {"AXStaticText", "", false, false, false},
      {"AXButton", "secure", false, false, false},  // case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextEntry::isEditable(c.role, c.subrole, c.inEditableRegion), c.editable) << c.role << c.subrole;
    EXPECT_EQ(SecureField::isSecure(c.role, c.subrole), c.secure) << c.role << c.subrole;
  }
}

constexpr const char* kForm = R"({"id":"app","AXRole":"AXApplication","children":[
  {"id":"win","AXRole":"AXWindow","AXTitle":"Form","AXPosition":{"x":0,"y":0},"AXSize":{"w":500,"h":400},"children":[
    {"id":"field","AXRole":"AXTextField","AXTitle":"Name","AXValue":"typed","AXSelectedText":"ty"},
    {"id":"area","AXRole":"AXTextArea","AXValue":"typed","AXNumberOfCharacters":5000},
    {"id":"combo","AXRole":"AXComboBox","AXValue":"typed"},
    {"id":"search","AXRole":"AXSearchField","AXValue":"typed"},
    {"id":"password","AXRole":"AXTextField","AXSubrole":"AXSecureTextField","AXTitle":"Password","AXValue":"pw"},
    {"id":"odd","AXRole":"AXGroup","AXSubrole":"AXSecureTextField","AXValue":"pw"},
    {"id":"web","AXRole":"AXWebArea","AXURL":"https://x.example/","children":[
      {"id":"inform","AXRole":"AXStaticText","AXValue":"typed","AXEditableAncestor":{"ref":"web"}}]},
    {"id":"label","AXRole":"AXStaticText","AXTitle":"Greeting","AXDescription":"d","AXDOMIdentifier":"g",
     "AXDOMClassList":"c","AXURL":"https://x.example/g","AXValue":"Hello",
     "AXPosition":{"x":10,"y":10},"AXSize":{"w":50,"h":20}}]}]})";

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.addApplication(5, kForm)); }
  AXNodeText::Published publish(const char* id, const CaptureTarget& t, AreaTextPolicy::Decision d = {}) {
    const auto info = reader.info(sim.element(id));
    EXPECT_TRUE(info) << id;
    return AXNodeText::publish(sim.element(id), info.value_or(AXNodeInfo{}), reader, t, d);
  }
  static CaptureTarget target(CaptureTarget::Kind kind) {
    CaptureTarget t;
    t.kind = kind;
    t.frame = {0, 0, 500, 400};
    return t;
  }

  base::ManualClock clock;
  SimAccessibility sim{&clock};
  AXReader reader{sim, clock, 5};
};

TEST_F(PublishTest, TypingIsNeverAsked) {
  for (const char* id : {"field", "area", "combo", "search", "password", "odd", "inform"}) {
    for (const auto kind : {CaptureTarget::Kind::window, CaptureTarget::Kind::display, CaptureTarget::Kind::area}) {
      sim.clearLog();
      const auto p = publish(id, target(kind));
      EXPECT_FALSE(p.value) << id;
      for (const char* asked : {"AXValue", "AXSelectedText", "AXStringForRange", "AXVisibleCharacterRange"}) {
        EXPECT_EQ(sim.asked(asked), 0u) << id << " " << asked;
      }
    }
  }
  // Secure nodes carry the marker, other text entry does not; labels stay outside area captures.
  const auto password = publish("password", target(CaptureTarget::Kind::window));
  EXPECT_EQ(password.redacted, "secure");
  EXPECT_EQ(password.info.title, "Password");
  EXPECT_EQ(publish("odd", target(CaptureTarget::Kind::window)).redacted, "secure");
  const auto field = publish("field", target(CaptureTarget::Kind::window));
  EXPECT_FALSE(field.redacted);
  EXPECT_EQ(field.info.title, "Name");
  EXPECT_FALSE(publish("inform", target(CaptureTarget::Kind::window)).redacted);
}

TEST_F(PublishTest, PlainTextFollowsTheAreaDecision) {
  const auto window = publish("label", target(CaptureTarget::Kind::window), {false, false, false});
  EXPECT_EQ(window.value, "Hello");  // a window target ignores the area decision
  EXPECT_EQ(window.info.title, "Greeting");
  EXPECT_FALSE(window.redacted);

  sim.clearLog();
  const auto noValue = publish("label", target(CaptureTarget::Kind::area), {true, false, true});
  EXPECT_FALSE(noValue.value);
  EXPECT_EQ(sim.asked("AXValue"), 0u);
  EXPECT_EQ(noValue.info.title, "Greeting");

  const auto nothing = publish("label", target(CaptureTarget::Kind::area), {false, false, true});
  for (const auto* field :
       {&nothing.info.title, &nothing.info.desc, &nothing.info.domID, &nothing.info.domClass, &nothing.info.url}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_EQ(nothing.info.role, "AXStaticText");
  EXPECT_EQ(nothing.info.position, (Point{10, 10}));
  EXPECT_EQ(nothing.info.size, (ax::Size{50, 20}));
}

TEST(AXText, TargetFrameRoundsHalvesAwayFromZero) {
  CaptureTarget t;
  t.frame = {100, 20, 300, 200};
  EXPECT_EQ(AXText::targetFrame(Rect{100.5, 20.4, 10.5, 3.5}, t).compact(), R"({"x":1,"y":0,"w":11,"h":4})");
  EXPECT_EQ(AXText::targetFrame(Rect{99.5, 20, 1, 1}, t).compact(), R"({"x":-1,"y":0,"w":1,"h":1})");
  EXPECT_EQ(AXText::targetFrame(Rect{std::nan(""), 20, 1e300, 1}, t).compact(), R"({"x":null,"y":0,"w":null,"h":1})");
}

TEST(AXText, RectOnlyFromARectValue) {
  EXPECT_EQ(AXText::rect(ax::Value(ax::Rect{{1, 2}, {3, 4}})), (Rect{1, 2, 3, 4}));
  EXPECT_FALSE(AXText::rect(ax::Value(ax::Range{1, 2})));
  EXPECT_FALSE(AXText::rect(ax::Value(ax::Number{3})));
}

}  // namespace
}  // namespace tal::screen
