#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/accessibility/sim_accessibility.h"
#include "screen/ax/ax_identity.h"
#include "screen/capture/test_dir.h"
#include "screen/layers/layer_ids.h"

namespace tal::screen {
namespace {

using platform::accessibility::SimAccessibility;
namespace ax = platform::accessibility;

constexpr int32_t kPid = 77;
constexpr uint64_t kMs = 1'000'000;

// A window with a tool bar, a form with text entries, a list of equal rows and an image that
// knows its position only.
constexpr const char* kEditor = R"({"id":"app","AXRole":"AXApplication","AXTitle":"Editor","children":[
  {"id":"win","AXRole":"AXWindow","AXTitle":"Doc","AXPosition":{"x":100,"y":50},"AXSize":{"w":800,"h":600},
   "children":[
    {"id":"tb","AXRole":"AXToolbar","AXDescription":"tools","AXPosition":{"x":100,"y":50},"AXSize":{"w":800,"h":40},
     "children":[
      {"id":"ok","AXRole":"AXButton","AXTitle":"OK","AXEnabled":true,"AXPosition":{"x":110,"y":55},
       "AXSize":{"w":60,"h":30}},
      {"id":"cancel","AXRole":"AXButton","AXTitle":"Cancel","AXEnabled":false,"AXPosition":{"x":180,"y":55},
       "AXSize":{"w":60,"h":30}}]},
    {"id":"form","AXRole":"AXGroup","AXPosition":{"x":100,"y":90},"AXSize":{"w":800,"h":560},"children":[
      {"id":"name","AXRole":"AXTextField","AXTitle":"Name","AXValue":"typed words","AXFocused":true,
       "AXPosition":{"x":110,"y":100},"AXSize":{"w":200,"h":24}},
      {"id":"pw","AXRole":"AXTextField","AXSubrole":"AXSecureTextField","AXTitle":"Password","AXValue":"hunter2",
       "AXPosition":{"x":110,"y":130},"AXSize":{"w":200,"h":24}},
      {"id":"img","AXRole":"AXImage","AXDescription":"logo","AXPosition":{"x":400,"y":100}},
      {"id":"list","AXRole":"AXList","AXPosition":{"x":110,"y":200},"AXSize":{"w":200,"h":400},"children":[
        {"id":"r0","AXRole":"AXStaticText","AXTitle":"Row","AXValue":"zero","AXPosition":{"x":110,"y":200},"AXSize":{"w":200,"h":20}},
        {"id":"r1","AXRole":"AXStaticText","AXTitle":"Row","AXValue":"one","AXPosition":{"x":110,"y":220},"AXSize":{"w":200,"h":20}},
        {"id":"r2","AXRole":"AXStaticText","AXTitle":"Row","AXValue":"two","AXPosition":{"x":110,"y":240},"AXSize":{"w":200,"h":20}},
        {"id":"r3","AXRole":"AXStaticText","AXTitle":"Row","AXValue":"three"},
        {"id":"r4","AXRole":"AXStaticText","AXTitle":"Row","AXValue":"four"},
        {"id":"r5","AXRole":"AXStaticText","AXTitle":"Row","AXValue":"five"},
        {"id":"r6","AXRole":"AXStaticText","AXTitle":"Row","AXValue":"six"},
        {"id":"r7","AXRole":"AXStaticText","AXTitle":"Row","AXValue":"seven"}]}]},
    {"id":"side","AXRole":"AXGroup","AXTitle":"Side","AXPosition":{"x":600,"y":90},"AXSize":{"w":200,"h":100}}]}]})";

std::string golden(const std::string& name) { return std::string(TAL_TEST_SOURCE_DIR) + "/testdata/snapshots/" + name; }

std::string lines(const AXSnapshotter::Result& r) {
  std::string out;
  for (const auto& row : r.nodeRows) out += row.compact() + "\n";
  return out;
}

// Compares with a golden file; TAL_UPDATE_GOLDEN=1 rewrites it instead (review the diff).
void expectGolden(const AXSnapshotter::Result& r, const std::string& name) {
  const std::string text = lines(r);
  if (std::getenv("TAL_UPDATE_GOLDEN") != nullptr) testing::writeFile(golden(name), text);
  EXPECT_EQ(text, testing::readFile(golden(name))) << name;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.addApplication(kPid, kEditor));
    target.kind = CaptureTarget::Kind::window;
    target.windowID = 9;
    target.pid = kPid;
    target.frame = {100, 50, 800, 600};
  }
  AXHit hitOf(const char* id, AXSnapshotter& s) {
    const auto outcome = s.resolve(sim.element(id), target);
    const auto* hit = std::get_if<AXHit>(&outcome.value);
    EXPECT_NE(hit, nullptr) << id;
    return hit ? *hit : AXHit{};
  }
  AXSnapshotter::Result take(const AXHit& anchor, AXSnapshotter& s, bool chainOnly = false,
                             const std::set<std::string>& written = {}) {
    return s.snapshot(anchor, "axs_1", "2026-01-01T00:00:01.000Z", target, chainOnly, written, nullptr);
  }
  static std::string refOf(const OJSON& row) { return std::string(row["ax_ref"]->asString().value_or("")); }
  static std::string at(const OJSON& row, std::string_view key) { return row[key] ? row[key]->compact() : "<absent>"; }

  base::ManualClock clock;
  SimAccessibility sim{&clock};
  AXReader reader{sim, clock, kPid};
  AXSnapshotter snapshotter{reader, 400, 250};
  CaptureTarget target;
};

TEST_F(SnapshotTest, WindowHitTakesChildrenAndGrandchildren) {
  const auto hit = snapshotter.windowHit(target);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->chain.size(), 1u);
  sim.clearLog();
  const auto r = take(*hit, snapshotter);
  EXPECT_EQ(r.nodeCount, 10);
  EXPECT_FALSE(r.capped);
  expectGolden(r, "window-hit.jsonl");
  // Neither entry's content is asked for; the password field is marked, the text field is not.
  EXPECT_EQ(sim.asked("AXValue", "name"), 0u);
  EXPECT_EQ(sim.asked("AXValue", "pw"), 0u);
  EXPECT_EQ(sim.asked("AXStringForRange"), 0u);
  const auto& pw = r.nodeRows[7];
  EXPECT_EQ(pw.keys().size(), 17u);
  EXPECT_EQ(at(pw, "redacted"), R"("secure")");
  EXPECT_EQ(at(pw, "title"), R"("Password")");
  const auto& name = r.nodeRows[6];
  EXPECT_EQ(name.keys().size(), 16u);
  EXPECT_EQ(at(name, "value"), "null");
  EXPECT_EQ(at(name, "frame"), R"({"x":10,"y":50,"w":200,"h":24})");
  EXPECT_EQ(at(r.nodeRows[8], "frame"), "null") << "a position without a size";
}

TEST_F(SnapshotTest, AHitWithItsSiblings) {
  const auto r = take(hitOf("ok", snapshotter), snapshotter);
  expectGolden(r, "button-hit.jsonl");
  EXPECT_EQ(r.nodeCount, 4);  // window, tool bar, the button, its sibling
}

// A node limit of six leaves two places after the chain of four links (window, form, list, row).
TEST_F(SnapshotTest, ListsLongerThanThePlacesLeft) {
  AXSnapshotter small{reader, 6, 250};
  struct Case {
    const char* hit;
    int64_t rows;
    bool capped;
  };
  // The list is asked for three children (the places left and one more).
  const Case cases[] = {
      {"r7", 6, true},   // r0 and r1 written, the limit found at r2
      {"r1", 6, false},  // r0 and r2 written around the hit: full, not capped, no descendants
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hit);
    const auto hit = hitOf(c.hit, small);
    sim.clearLog();
    const auto r = take(hit, small);
    EXPECT_EQ(r.nodeCount, c.rows);
    EXPECT_EQ(r.capped, c.capped);
    int64_t listed = 0;
    for (const auto& q : sim.log()) {
      if (q.element == "list" && q.attribute == "AXChildren") ++listed;
    }
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(sim.asked("AXRole", "r3"), 0u) << "beyond the three children fetched";
    // The chain, then the siblings at the hit's depth.
    EXPECT_EQ(at(r.nodeRows[3], "depth"), "3");
    EXPECT_EQ(at(r.nodeRows.back(), "depth"), "3");
  }
}

TEST_F(SnapshotTest, EqualKeysAreNumberedPerSnapshot) {
  const auto list = hitOf("list", snapshotter);
  const auto first = take(list, snapshotter);
  const auto second = take(list, snapshotter);
  std::vector<std::string> refs;
  for (const auto& row : first.nodeRows) {
    if (at(row, "title") == R"("Row")") refs.push_back(refOf(row));
  }
  ASSERT_EQ(refs.size(), 8u);
  const std::string key = "path|77|AXStaticText||Row|AXWindow/AXGroup:/AXList:";
  EXPECT_EQ(refs[0], AXRefHash::ref(key));
  EXPECT_EQ(refs[1], AXRefHash::ref(key + "#1"));
  EXPECT_EQ(refs[2], AXRefHash::ref(key + "#2"));
  EXPECT_EQ(lines(first), lines(second));
}

TEST_F(SnapshotTest, ChainOnlyWritesWhatIsMissing) {
  const auto hit = hitOf("cancel", snapshotter);
  const auto earlier = take(hitOf("ok", snapshotter), snapshotter, true);
  std::set<std::string> written;
  for (const auto& row : earlier.nodeRows) written.insert(refOf(row));
  ASSERT_EQ(written.size(), 3u);
  const auto r = take(hit, snapshotter, true, written);
  ASSERT_EQ(r.nodeCount, 1);
  EXPECT_EQ(refOf(r.nodeRows[0]), hit.ref);
  EXPECT_EQ(at(r.nodeRows[0], "parent"), at(earlier.nodeRows[1], "ax_ref")) << "the tool bar, written before";
  EXPECT_EQ(at(r.nodeRows[0], "depth"), "2");
  // Nothing written yet: the whole chain.
  EXPECT_EQ(take(hit, snapshotter, true).nodeCount, 3);
}

TEST_F(SnapshotTest, ResolvingAgainstTheTarget) {
  struct Case {
    Rect frame;
    bool hit;
  };
  const Case cases[] = {
      {{104, 46, 796, 604}, true},  // four points off on every side: still the target
      {{100, 50, 800, 604.5}, false},
      {{95.5, 50, 800, 600}, false},
  };
  for (const auto& c : cases) {
    target.frame = c.frame;
    const auto outcome = snapshotter.resolve(sim.element("ok"), target);
    EXPECT_EQ(std::holds_alternative<AXHit>(outcome.value), c.hit) << c.frame.minX() << " " << c.frame.h();
    if (!c.hit) {
      EXPECT_TRUE(std::holds_alternative<AXHitOutcome::WrongWindow>(outcome.value));
    }
  }
  // A silent application opens the breaker: nothing resolves and no window is found meanwhile.
  target.frame = {100, 50, 800, 600};
  sim.cannotComplete(kPid, clock.monotonicNanos(), clock.monotonicNanos() + 1'000'000 * kMs);
  EXPECT_TRUE(std::holds_alternative<AXHitOutcome::Unavailable>(snapshotter.resolve(sim.element("ok"), target).value));
  EXPECT_TRUE(std::holds_alternative<AXHitOutcome::Unavailable>(snapshotter.resolve(sim.element("ok"), target).value));
  EXPECT_FALSE(snapshotter.windowHit(target));
}

TEST_F(SnapshotTest, AreaTargetsPublishWhatTheAreaShows) {
  // The area: x 100…340, y 80…480. The window's title strip (y 50…78) lies outside it, the side
  // group wholly outside, the Cancel button half outside. Other applications' windows cover the
  // Name field and the third row wholly and the second row partly.
  target = CaptureTarget{};
  target.kind = CaptureTarget::Kind::area;
  target.frame = {100, 80, 240, 400};
  const std::vector<TargetGeometry::WindowEntry> windows = {
      {2, 88, "Other", std::nullopt, 0, 1.0, {100, 95, 400, 32}, true},
      {3, 88, "Other", std::nullopt, 0, 1.0, {300, 225, 100, 10}, true},
      {4, 88, "Other", std::nullopt, 0, 1.0, {100, 238, 320, 24}, true},
      {1, kPid, "Editor", "Doc", 0, 1.0, {100, 50, 800, 600}, true}};
  const AreaOcclusion occlusion(windows);
  sim.setAttribute("cancel", "AXPosition", ax::Point{300, 85});
  sim.setAttribute("cancel", "AXValue", std::string("cancel value"));
  const auto chain = std::get<AXHit>(snapshotter.resolve(sim.element("ok"), target).value).chain;
  sim.clearLog();
  std::vector<OJSON> rows;
  for (size_t anchor : {1, 2}) {  // the tool bar, then the form beside it
    auto hit = snapshotter.ancestorHit(chain, 1);
    if (anchor == 2) {
      hit = std::get<AXHit>(snapshotter.resolve(sim.element("form"), target).value);
    }
    const auto r = snapshotter.snapshot(hit, "axs_" + std::to_string(anchor), "t", target, false, {}, &occlusion);
    rows.insert(rows.end(), r.nodeRows.begin(), r.nodeRows.end());
  }
  expectGolden(AXSnapshotter::Result{rows, static_cast<int64_t>(rows.size()), false, 0}, "area.jsonl");
  for (const char* id : {"cancel", "r1", "r2", "side"}) EXPECT_EQ(sim.asked("AXValue", id), 0u) << id;
  EXPECT_EQ(sim.asked("AXValue", "r0"), 1u);
  for (const auto& row : rows) EXPECT_NE(at(row, "title"), R"("Side")");
}

}  // namespace
}  // namespace tal::screen
