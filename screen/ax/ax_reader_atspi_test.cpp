// The reader, node identity and text privacy against a GTK 3 window over AT-SPI.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/accessibility/atspi_accessibility.h"
#include "platform/accessibility/testing/accessibility_rig.h"
#include <unistd.h>

#include "screen/ax/area_ax.h"
#include "screen/ax/ax_identity.h"
#include "screen/ax/ax_text.h"
#include "screen/ax/manual_accessibility.h"
#include "screen/pointer/live_ax_point_hit.h"

namespace tal::screen {
namespace {

using platform::accessibility::AtspiAccessibility;
using platform::accessibility::testing::AccessibilityRig;
using platform::workspace::testing::eventually;

struct Desktop {
  std::unique_ptr<AccessibilityRig> rig;
  std::unique_ptr<AtspiAccessibility> ax;
  std::string why;
};

// libatspi initialises once per process: one rig for every test here.
Desktop& desktop() {
  static Desktop* made = [] {
    auto* d = new Desktop();
    d->rig = AccessibilityRig::start(&d->why);
    if (d->rig) d->ax = AtspiAccessibility::open(d->rig->display().c_str(), &d->why);
    return d;
  }();
  return *made;
}

class ReaderOverAtspi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& d = desktop();
    if (!d.rig || !d.ax) GTEST_SKIP() << "no accessibility desktop here: " << d.why;
    rig = d.rig.get();
    reader = std::make_unique<AXReader>(*d.ax, base::SystemClock::instance(), rig->appPid());
    const auto a = rig->windowArea();
    target.kind = CaptureTarget::Kind::window;
    target.windowID = 1;
    target.pid = rig->appPid();
    target.frame = Rect{double(a.x), double(a.y), double(a.width), double(a.height)};
    ASSERT_TRUE(eventually([&] { return reader->window(target.frame, 4).has_value(); }));
  }
  // The first node of that role (and subrole, when given) under the window, breadth first.
  std::optional<AXChainLink> find(std::string_view role, std::string_view subrole = {}) {
    std::vector<AXUIElement> queue{reader->window(target.frame, 4)->first};
    for (size_t i = 0; i < queue.size(); ++i) {
      const auto info = reader->info(queue[i]);
      if (info && info->role == role && info->subrole == subrole) return AXChainLink{queue[i], *info};
      for (auto& c : reader->children(queue[i], 100)) queue.push_back(std::move(c));
    }
    return std::nullopt;
  }
  static Point centre(const AXNodeInfo& info) {
    return {info.position->x + info.size->width / 2, info.position->y + info.size->height / 2};
  }

  AccessibilityRig* rig = nullptr;
  std::unique_ptr<AXReader> reader;
  CaptureTarget target;
};

TEST_F(ReaderOverAtspi, WindowByItsXGeometryAndTheButtonAtAPoint) {
  const auto w = reader->window(target.frame, 4);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->second.title, "AX Rig");
  EXPECT_FALSE(reader->window(Rect{target.frame.x + 5, target.frame.y, target.frame.width, target.frame.height}, 4));

  const auto button = find("AXButton");
  ASSERT_TRUE(button && button->info.position && button->info.size);
  EXPECT_EQ(button->info.title, "Press me");
  EXPECT_EQ(button->info.enabled, true);
  const auto hit = reader->hitTest(centre(button->info));
  ASSERT_TRUE(hit);
  AXSnapshotter snapshotter(*reader, 4000, 250);
  const auto subject = snapshotter.subject(*hit, target);
  ASSERT_TRUE(subject && subject->hit);
  EXPECT_EQ(subject->hit->identity.role, "AXButton");
  EXPECT_EQ(subject->hit->identity.label, "Press me");
  EXPECT_EQ(subject->chain.back().info.role, "AXWindow");
  EXPECT_EQ(subject->hit->identity.ancestry.front(), "AXWindow");
  EXPECT_EQ(subject->hit->ref, AXRefRule::ref(subject->hit->identity));
  EXPECT_EQ(reader->timeouts(), 0);
}

TEST_F(ReaderOverAtspi, SnapshotAtTheButton) {
  const auto button = find("AXButton");
  ASSERT_TRUE(button && button->info.position && button->info.size);
  AXSnapshotter snapshotter(*reader, 400, 250);
  const auto outcome = snapshotter.resolve(button->element, target);
  ASSERT_TRUE(std::holds_alternative<AXHit>(outcome.value));
  const auto& hit = std::get<AXHit>(outcome.value);
  const auto r = snapshotter.snapshot(hit, "axs_1", "t", target, false, {}, nullptr);
  EXPECT_FALSE(r.capped);
  std::string all;
  std::vector<std::string> roles;
  for (const auto& row : r.nodeRows) {
    all += row.compact() + "\n";
    roles.emplace_back(row["role"]->asString().value_or(""));
  }
  ASSERT_GE(roles.size(), 6u) << all;
  EXPECT_EQ(roles.front(), "AXWindow");
  EXPECT_EQ(r.nodeRows.front()["frame"]->compact(),
            fmt::format(R"({{"x":0,"y":0,"w":{},"h":{}}})", target.frame.width, target.frame.height));
  // The button's siblings: both entries (the password one marked), the labels and the scrolled
  // pane (whose text view, a sibling's child, is not walked).
  EXPECT_NE(all.find(R"("role":"AXButton","subrole":null,"title":"Press me")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("subrole":"AXSecureTextField")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("redacted":"secure")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("role":"AXScrollArea")"), std::string::npos) << all;
  EXPECT_EQ(all.find("typed by a person"), std::string::npos);
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(all.find("line 3 of the text view"), std::string::npos);
  // Frames are the target's: every node lies within the window.
  for (const auto& row : r.nodeRows) {
    const auto* f = row["frame"];
    if (f == nullptr || f->kind() == OJSON::Kind::null) continue;
    EXPECT_GE((*f)["x"]->asInt().value_or(-1), 0) << row.compact();
    EXPECT_GE((*f)["y"]->asInt().value_or(-1), 0) << row.compact();
  }
}

TEST_F(ReaderOverAtspi, AreaHitThroughTheDesktop) {
  const auto button = find("AXButton");
  ASSERT_TRUE(button && button->info.position && button->info.size);
  CaptureTarget area;
  area.kind = CaptureTarget::Kind::area;
  area.frame = {0, 0, 1000, 700};
  AreaAX areaAX({*desktop().ax, base::SystemClock::instance(), static_cast<int32_t>(::getpid()), nullptr, nullptr},
                {}, 400);
  const auto outcome = areaAX.hitTest(centre(button->info), area);
  ASSERT_TRUE(std::holds_alternative<AXHit>(outcome.value));
  EXPECT_EQ(std::get<AXHit>(outcome.value).identity.role, "AXButton");
  EXPECT_EQ(std::get<AXHit>(outcome.value).identity.pid, rig->appPid());
  EXPECT_EQ(areaAX.leverSummary(), (std::map<std::string, int64_t>{{"absent", 1}}));
  // The application counts as ours: never read.
  AreaAX ours({*desktop().ax, base::SystemClock::instance(), static_cast<int32_t>(rig->appPid()), nullptr, nullptr},
              {}, 400);
  EXPECT_TRUE(std::holds_alternative<AXHitOutcome::WrongWindow>(ours.hitTest(centre(button->info), area).value));
  EXPECT_EQ(ours.applications(), 0u);
}

TEST_F(ReaderOverAtspi, EntriesPublishNoValue) {
  const auto entry = find("AXTextField");
  const auto password = find("AXTextField", "AXSecureTextField");
  const auto view = find("AXTextArea");
  ASSERT_TRUE(entry && password && view);
  EXPECT_EQ(entry->info.title, "Name");
  EXPECT_TRUE(entry->info.inEditableRegion);
  for (const auto* link : {&*entry, &*password, &*view}) {
    const auto p = AXNodeText::publish(link->element, link->info, *reader, target, {});
    EXPECT_FALSE(p.value) << link->info.role;
    EXPECT_FALSE(reader->value(link->element, link->info));
  }
  EXPECT_EQ(AXNodeText::publish(password->element, password->info, *reader, target, {}).redacted, "secure");
  EXPECT_FALSE(AXNodeText::publish(entry->element, entry->info, *reader, target, {}).redacted);
}

TEST_F(ReaderOverAtspi, FocusedElementAfterAClick) {
  const auto entry = find("AXTextField");
  ASSERT_TRUE(entry && entry->info.position);
  const auto c = centre(entry->info);
  rig->x().click(static_cast<int>(c.x), static_cast<int>(c.y));
  EXPECT_TRUE(eventually(
      [&] {
        const auto focused = reader->focusedElement();
        if (!focused) return false;
        const auto info = reader->info(*focused);
        return info && info->role == "AXTextField" && info->subrole.empty() && info->focused == true;
      },
      10));
}

TEST_F(ReaderOverAtspi, CensusAndLever) {
  const auto w = reader->window(target.frame, 4);
  ASSERT_TRUE(w);
  const auto all = AXCensus::count(*reader, w->first, 5000, 3000);
  EXPECT_GE(all.nodes, 9);
  EXPECT_GE(all.labelled, 3);  // the window, the button and the labels
  EXPECT_FALSE(all.capped);
  const auto capped = AXCensus::count(*reader, w->first, 3, 3000);
  EXPECT_EQ(capped.nodes, 3);
  EXPECT_TRUE(capped.capped);
  // No such lever on this desktop.
  EXPECT_EQ(ManualAccessibilityLever::engage(reader->platform(), reader->app()).slug(), "absent");
}

TEST_F(ReaderOverAtspi, PointHitTesterGivesTheButtonsProcessAndRole) {
  const auto button = find("AXButton");
  ASSERT_TRUE(button && button->info.position && button->info.size);
  LiveAXPointHitTester tester(*desktop().ax);
  EXPECT_TRUE(tester.trusted());
  const AXPointHit want{static_cast<int32_t>(rig->appPid()), "AXButton", std::nullopt, std::nullopt};
  EXPECT_EQ(tester.application(rig->appPid(), centre(button->info)).json().compact(), want.json().compact());
  EXPECT_EQ(tester.systemWide(centre(button->info)).json().compact(), want.json().compact());
}

}  // namespace
}  // namespace tal::screen
