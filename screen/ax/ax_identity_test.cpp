#include "screen/ax/ax_identity.h"

#include <gtest/gtest.h>

#include "platform/accessibility/sim_accessibility.h"
#include "screen/layers/layer_ids.h"

namespace tal::screen {
namespace {

using platform::accessibility::SimAccessibility;
namespace ax = platform::accessibility;

constexpr int32_t kPid = 77;

constexpr const char* kBrowser = R"({"id":"app","AXRole":"AXApplication","AXTitle":"Browser","children":[
  {"id":"win","AXRole":"AXWindow","AXTitle":"Inbox","AXPosition":{"x":0,"y":0},"AXSize":{"w":1000,"h":700},
   "children":[
    {"id":"tb","AXRole":"AXGroup","children":[
      {"id":"ok","AXRole":"AXButton","AXTitle":"OK"}]},
    {"id":"web","AXRole":"AXWebArea","AXTitle":"Mail","AXURL":"https://mail.example/inbox?x=1#msg-3","children":[
      {"id":"form","AXRole":"AXGroup","AXDescription":"compose","children":[
        {"id":"send","AXRole":"AXButton","AXTitle":"Send","AXDOMIdentifier":"send-btn","AXIdentifier":"sendId",
         "ChromeAXNodeId":"55"},
        {"id":"idonly","AXRole":"AXButton","AXIdentifier":"tool.save","ChromeAXNodeId":"56"},
        {"id":"chrome","AXRole":"AXButton","ChromeAXNodeId":"57"},
        {"id":"bare","AXRole":"AXStaticText"}]}]}]},
  {"id":"floating","AXRole":"AXGroup","children":[{"id":"orphan","AXRole":"AXButton","AXTitle":"Lost"}]}]})";

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.addApplication(kPid, kBrowser)); }
  AXSubject subjectOf(const char* id, const CaptureTarget& target) {
    auto s = snapshotter.subject(sim.element(id), target);
    EXPECT_TRUE(s) << id;
    return s ? *s : AXSubject{};
  }
  static CaptureTarget windowTarget(Rect frame = {0, 0, 1000, 700}) {
    CaptureTarget t;
    t.kind = CaptureTarget::Kind::window;
    t.windowID = 9;
    t.pid = kPid;
    t.frame = frame;
    return t;
  }

  base::ManualClock clock;
  SimAccessibility sim{&clock};
  AXReader reader{sim, clock, kPid};
  AXSnapshotter snapshotter{reader, 4000, 250};
};

TEST_F(IdentityTest, ButtonInAWindowInAnApplication) {
  sim.setAttribute("tb", "AXRole", ax::Value(std::string("AXWindow")));  // the button sits right in a window
  const auto s = subjectOf("ok", windowTarget({0, 0, 0, 0}));
  ASSERT_EQ(s.chain.size(), 2u);
  EXPECT_EQ(s.chain[1].info.role, "AXWindow");
  EXPECT_FALSE(s.hit);  // that window has no frame: it proves no target
  const auto hit = snapshotter.ancestorHit(s.chain, 0);
  EXPECT_EQ(hit.identity.ancestry, std::vector<std::string>{"AXWindow"});
  EXPECT_EQ(AXRefRule::key(hit.identity), "path|77|AXButton||OK|AXWindow");
  EXPECT_EQ(hit.ref, AXRefHash::ref("path|77|AXButton||OK|AXWindow"));
}

TEST_F(IdentityTest, KeysFollowTheFirstApplicableRule) {
  const auto target = windowTarget();
  struct Case {
    const char* node;
    const char* key;
  };
  const Case cases[] = {
      // The DOM id wins over the identifier and the node id; the document drops the fragment.
      {"send", "dom|77|https://mail.example/inbox?x=1|AXButton|send-btn"},
      {"idonly", "axid|77|AXButton|tool.save"},
      {"chrome", "chrome|77|https://mail.example/inbox?x=1|57"},
      // An empty label: the description of the group, and the window gives only its role.
      {"bare", "path|77|AXStaticText|||AXWindow/AXWebArea:Mail/AXGroup:compose"},
  };
  for (const auto& c : cases) {
    const auto s = subjectOf(c.node, target);
    ASSERT_TRUE(s.hit) << c.node;
    EXPECT_EQ(AXRefRule::key(s.hit->identity), c.key);
    EXPECT_EQ(s.hit->ref, AXRefHash::ref(c.key));
    EXPECT_EQ(s.hit->ref.size(), 20u);
  }
}

TEST_F(IdentityTest, IdentitiesCarryTheDocumentAndAncestryDownward) {
  const auto s = subjectOf("bare", windowTarget());
  std::vector<AXChainLink> topDown(s.chain.rbegin(), s.chain.rend());
  const auto ids = snapshotter.identities(topDown);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0].documentURL, "");
  EXPECT_EQ(ids[0].label, "Inbox");
  EXPECT_EQ(ids[1].documentURL, "https://mail.example/inbox?x=1");  // the web area itself
  EXPECT_EQ(ids[2].label, "compose");
  EXPECT_EQ(ids[3].ancestry, (std::vector<std::string>{"AXWindow", "AXWebArea:Mail", "AXGroup:compose"}));
  EXPECT_EQ(ids[3].label, "");
  for (const auto& id : ids) EXPECT_EQ(id.pid, kPid);

  // The same element read twice names itself alike; a new window title changes no key below it.
  const auto again = subjectOf("bare", windowTarget());
  sim.setAttribute("win", "AXTitle", ax::Value(std::string("Inbox (3)")));
  const auto retitled = subjectOf("bare", windowTarget());
  EXPECT_EQ(again.hit->ref, s.hit->ref);
  EXPECT_EQ(retitled.hit->ref, s.hit->ref);
}

TEST_F(IdentityTest, SubjectProvesTheTargetByItsWindowFrame) {
  EXPECT_TRUE(subjectOf("ok", windowTarget({3, -3, 1003, 697})).hit);
  EXPECT_FALSE(subjectOf("ok", windowTarget({5, 0, 1000, 700})).hit);
  // An area target takes any chain.
  CaptureTarget area;
  area.kind = CaptureTarget::Kind::area;
  area.frame = {500, 500, 10, 10};
  EXPECT_TRUE(subjectOf("ok", area).hit);
  EXPECT_TRUE(subjectOf("orphan", area).hit);
}

TEST_F(IdentityTest, ChainThroughTheApplicationWithoutAWindow) {
  const auto s = subjectOf("orphan", windowTarget());
  ASSERT_EQ(s.chain.size(), 3u);
  EXPECT_EQ(s.chain.back().info.role, "AXApplication");
  EXPECT_FALSE(s.window());
  EXPECT_FALSE(s.hit);
  EXPECT_FALSE(reader.chain(sim.element("orphan"), 64, false));
}

TEST_F(IdentityTest, SubjectFallsBackToTheNodeAndStopsAtTheBreaker) {
  sim.removeNode("tb");  // the button's parent is gone: the chain breaks
  sim.setAttribute("ok", "AXParent", ax::Value(sim.element("tb")));
  const auto s = snapshotter.subject(sim.element("ok"), windowTarget());
  ASSERT_FALSE(s);  // the button went with its group
  sim.setAttribute("send", "AXParent", ax::Value(sim.element("tb")));
  const auto single = snapshotter.subject(sim.element("send"), windowTarget());
  ASSERT_TRUE(single);
  EXPECT_EQ(single->chain.size(), 1u);
  EXPECT_FALSE(single->hit);

  sim.cannotComplete(kPid, clock.monotonicNanos(), clock.monotonicNanos() + 10 * base::kNanosPerSecond);
  EXPECT_FALSE(snapshotter.subject(sim.element("idonly"), windowTarget()));
  const int64_t calls = reader.calls();
  EXPECT_FALSE(snapshotter.subject(sim.element("idonly"), windowTarget()));  // breaker open: nothing asked
  EXPECT_EQ(reader.calls(), calls);
}

TEST_F(IdentityTest, DerivedLinksAndAncestorHits) {
  const auto s = subjectOf("send", windowTarget());
  ASSERT_EQ(s.chain.size(), 4u);
  ASSERT_TRUE(s.window());
  EXPECT_EQ(s.window()->info.title, "Inbox");
  ASSERT_TRUE(s.webArea());
  EXPECT_EQ(s.webArea()->info.title, "Mail");
  // The untitled group is skipped; the web area is the first titled link above the node.
  ASSERT_TRUE(s.parentLink());
  EXPECT_EQ(s.parentLink()->info.title, "Mail");

  const auto ofWeb = snapshotter.ancestorHit(s.chain, 2);
  EXPECT_EQ(ofWeb.chain.size(), 2u);
  EXPECT_EQ(ofWeb.identity.role, "AXWebArea");
  EXPECT_EQ(ofWeb.ref, AXRefHash::ref("path|77|AXWebArea||Mail|AXWindow"));

  // Only an application and untitled links above: no parent link; a titled window is one.
  AXSubject untitled{{s.chain[0], s.chain[1]}, std::nullopt};
  EXPECT_FALSE(untitled.parentLink());
  AXChainLink app{sim.element("app"), AXNodeInfo{}};
  app.info.role = "AXApplication";
  app.info.title = "Browser";
  AXSubject toApp{{s.chain[0], s.chain[1], s.chain[3], app}, std::nullopt};
  EXPECT_EQ(toApp.parentLink()->info.role, "AXWindow");
}

TEST(AXRefRule, EntriesAndDocumentKeys) {
  EXPECT_EQ(AXRefRule::ancestryEntry("AXWindow", "Title"), "AXWindow");
  EXPECT_EQ(AXRefRule::ancestryEntry("AXGroup", ""), "AXGroup:");
  EXPECT_EQ(AXRefRule::ancestryEntry("AXGroup", "a|b/c"), "AXGroup:a|b/c");
  EXPECT_EQ(AXRefRule::documentKey("https://x.example/a#b#c"), "https://x.example/a");
  EXPECT_EQ(AXRefRule::documentKey("https://x.example/a"), "https://x.example/a");
  EXPECT_EQ(AXRefRule::documentKey(""), "");
}

}  // namespace
}  // namespace tal::screen
