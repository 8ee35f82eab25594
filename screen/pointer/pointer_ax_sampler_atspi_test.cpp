// The pointer side channel over a live desktop: Xvfb with a GTK window read over AT-SPI, the X11
// pointer moved and clicked through XTest. A program of its own: libatspi initialises once per
// process, on the session bus the desktop sets up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/main_queue.h"
#include "platform/accessibility/atspi_accessibility.h"
#include "platform/accessibility/testing/accessibility_rig.h"
#include "platform/display/x11_display_server.h"
#include "platform/windows/x11_window_list.h"
#include "screen/capture/test_dir.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::screen {
namespace {

using platform::accessibility::testing::AccessibilityRig;
using platform::workspace::testing::eventually;
using testing::linesWith;

struct Desktop {
  std::unique_ptr<AccessibilityRig> rig;
  std::unique_ptr<platform::accessibility::AtspiAccessibility> ax;
  std::string why;
};

// libatspi initialises once per process: one rig for every test here.
Desktop& desktop() {
  static Desktop* made = [] {
    auto* d = new Desktop();
    d->rig = AccessibilityRig::start(&d->why);
    if (d->rig) d->ax = platform::accessibility::AtspiAccessibility::open(d->rig->display().c_str(), &d->why);
    return d;
  }();
  return *made;
}


std::string field(const std::string& row, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = row.find(needle);
  if (at == std::string::npos) return {};
  const auto from = at + needle.size();
  return row.substr(from, row.find('"', from) - from);
}

TEST(PointerAXSamplerAtspi, ClickOnAGtkButton) {
  auto& d = desktop();
  if (!d.rig || !d.ax) GTEST_SKIP() << "no accessibility desktop here: " << d.why;
  AccessibilityRig* rig = d.rig.get();
  platform::accessibility::AtspiAccessibility* ax = d.ax.get();

  // The target: the GTK window as the window list gives it.
  const auto list = platform::windows::X11WindowList::open(rig->display().c_str());
  ASSERT_TRUE(list);
  std::optional<TargetGeometry::WindowEntry> window;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : TargetGeometry::onScreenWindows(*list)) {
      if (w.pid == rig->appPid()) window = w;
    }
    return window.has_value();
  }));
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::window;
  target.windowID = window->windowID;
  target.pid = rig->appPid();
  target.app = window->owner;
  target.title = window->name.value_or("");
  target.frame = window->bounds;
  target.displayID = platform::display::X11DisplayServer::open(rig->display().c_str())->mainDisplayID();
  target.backingScale = 1;

  // Where the button is.
  AXReader reader(*ax, base::SystemClock::instance(), rig->appPid());
  std::optional<Point> button;
  ASSERT_TRUE(eventually([&] {
    const auto w = reader.window(target.frame, 4);
    if (!w) return false;
    std::vector<AXUIElement> queue{w->first};
    for (size_t i = 0; i < queue.size() && !button; ++i) {
      const auto info = reader.info(queue[i]);
      if (info && info->role == "AXButton" && info->frame()) {
        button = Point{info->frame()->midX(), info->frame()->midY()};
      }
      for (auto& c : reader.children(queue[i], 100)) queue.push_back(std::move(c));
    }
    return button.has_value();
  }));

  base::MainQueue main("test-main");
  auto sampler = PointerAXSampler::createLive({}, main, *ax, rig->display().c_str());
  ClockAnchor anchor;
  anchor.t0HostNs = static_cast<uint64_t>(base::SystemClock::instance().monotonicNanos());
  anchor.t0UTC = UtcTime{static_cast<double>(base::SystemClock::instance().wallNanos()) / 1e9};
  testing::TempDir dir;
  const auto pump = [&](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) main.waitAndRun(20);
  };
  const int bx = static_cast<int>(button->x), by = static_cast<int>(button->y);
  rig->x().movePointer(bx, by);
  ASSERT_TRUE(sampler->start(target, dir.path(), anchor));
  pump(800);
  rig->x().click(bx, by);
  pump(1500);
  ASSERT_TRUE(sampler->stop());
  main.runReady();

  const auto dirs = sampler->layerDirs();
  const auto pointerRows = testing::readFile(dir.path() + "/" + dirs[0] + "/pointer.jsonl");
  const auto axRows = testing::readFile(dir.path() + "/" + dirs[1] + "/ax.jsonl");
  const auto hints = testing::readFile(dir.path() + "/" + dirs[2] + "/keyframe-hints.jsonl");
  const auto stats = sampler->currentStats();
  EXPECT_TRUE(stats.axTrusted);

  // The button's node row, and the rows over it carrying its reference.
  const auto buttonNodes = linesWith(axRows, R"("role":"AXButton")");
  ASSERT_FALSE(buttonNodes.empty()) << axRows;
  const std::string ref = field(buttonNodes.front(), "ax_ref");
  const auto over = linesWith(pointerRows, "\"ax_ref\":\"" + ref + "\"");
  EXPECT_GE(over.size(), 3u) << pointerRows;
  EXPECT_EQ(linesWith(pointerRows, R"("btn":{"button":"left","phase":"down"})").size(), 1u) << pointerRows;
  EXPECT_EQ(linesWith(axRows, R"("reason":"click")").size(), 1u) << axRows;
  EXPECT_EQ(linesWith(axRows, R"("reason":"post-click")").size(), 1u) << axRows;
  EXPECT_EQ(linesWith(hints, R"("reason":"click")").size(), 1u) << hints;
  EXPECT_NE(hints.find(R"("button":"left")"), std::string::npos) << hints;
  EXPECT_EQ(axRows.find("typed by a person"), std::string::npos);
  EXPECT_EQ(axRows.find("hunter2"), std::string::npos);
  // Every reference resolves.
  for (const auto& row : linesWith(pointerRows, "\"ax_ref\":\"")) {
    EXPECT_FALSE(linesWith(axRows, "\"ax_ref\":\"" + field(row, "ax_ref") + "\",\"parent\"").empty()) << row;
  }
}

// Every file under a folder, read whole.
std::string everyFile(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += testing::readFile(e.path().string()) + "\n";
  }
  return all;
}

int64_t countOf(const std::string& row) {
  const auto at = row.find("\"count\":");
  return at == std::string::npos ? 0 : std::stoll(row.substr(at + 8));
}

TEST(PointerAXSamplerAtspi, TypingAndSelectingInAGtkWindow) {
  auto& d = desktop();
  if (!d.rig || !d.ax) GTEST_SKIP() << "no accessibility desktop here: " << d.why;
  AccessibilityRig* rig = d.rig.get();
  platform::accessibility::AtspiAccessibility* ax = d.ax.get();

  const auto list = platform::windows::X11WindowList::open(rig->display().c_str());
  ASSERT_TRUE(list);
  std::optional<TargetGeometry::WindowEntry> window;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : TargetGeometry::onScreenWindows(*list)) {
      if (w.pid == rig->appPid()) window = w;
    }
    return window.has_value();
  }));
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::window;
  target.windowID = window->windowID;
  target.pid = rig->appPid();
  target.app = window->owner;
  target.title = window->name.value_or("");
  target.frame = window->bounds;
  target.displayID = platform::display::X11DisplayServer::open(rig->display().c_str())->mainDisplayID();
  target.backingScale = 1;

  // Where the entry, the password entry and the selectable label are.
  AXReader reader(*ax, base::SystemClock::instance(), rig->appPid());
  std::optional<Rect> entry, password, label;
  ASSERT_TRUE(eventually([&] {
    const auto w = reader.window(target.frame, 4);
    if (!w) return false;
    std::vector<AXUIElement> queue{w->first};
    for (size_t i = 0; i < queue.size(); ++i) {
      const auto info = reader.info(queue[i]);
      if (info && info->frame()) {
        if (info->role == "AXTextField" && info->subrole == "AXSecureTextField") password = info->frame();
        else if (info->role == "AXTextField") entry = info->frame();
        else if (info->title == "Selectable words here") label = info->frame();
      }
      for (auto& c : reader.children(queue[i], 100)) queue.push_back(std::move(c));
    }
    return entry && password && label;
  }));

  base::MainQueue main("test-main");
  auto sampler = PointerAXSampler::createLive({}, main, *ax, rig->display().c_str());
  ClockAnchor anchor;
  anchor.t0HostNs = static_cast<uint64_t>(base::SystemClock::instance().monotonicNanos());
  anchor.t0UTC = UtcTime{static_cast<double>(base::SystemClock::instance().wallNanos()) / 1e9};
  testing::TempDir dir;
  const auto pump = [&](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) main.waitAndRun(20);
  };
  rig->x().movePointer(static_cast<int>(target.frame.maxX()) - 5, static_cast<int>(target.frame.maxY()) - 5);
  ASSERT_TRUE(sampler->start(target, dir.path(), anchor));
  // The application learns of the new listeners through the registry.
  pump(1000);

  const std::string word = "zebracolt";
  rig->x().click(static_cast<int>(entry->midX()), static_cast<int>(entry->midY()));
  pump(500);
  rig->x().pressKey("End");
  pump(300);
  rig->x().typeText(word);
  pump(800);
  rig->x().click(static_cast<int>(password->midX()), static_cast<int>(password->midY()));
  pump(500);
  rig->x().typeText("quietpass");
  pump(800);
  // Select the label's text by dragging across it.
  rig->x().movePointer(static_cast<int>(label->minX()) + 1, static_cast<int>(label->midY()));
  rig->x().buttonDown(1);
  for (int x = static_cast<int>(label->minX()) + 1; x <= static_cast<int>(label->maxX()) + 2; x += 8) {
    rig->x().movePointer(x, static_cast<int>(label->midY()));
    pump(20);
  }
  rig->x().movePointer(static_cast<int>(label->maxX()) + 2, static_cast<int>(label->midY()));
  rig->x().buttonUp(1);
  pump(1200);
  ASSERT_TRUE(sampler->stop());
  main.runReady();

  const auto dirs = sampler->layerDirs();
  const auto events = testing::readFile(dir.path() + "/" + dirs[3] + "/ax-events.jsonl");
  const auto selection = testing::readFile(dir.path() + "/" + dirs[6] + "/selection.jsonl");
  const auto stats = sampler->currentStats();
  EXPECT_TRUE(stats.axEventsObserverInstalled);
  EXPECT_TRUE(stats.focusObserverInstalled);

  // The click into the entry moved the focus there.
  const auto focus = linesWith(events, R"("note":"focus-changed")");
  EXPECT_FALSE(linesWith(events, R"("note":"focus-changed","ax_ref":"axn_)").empty()) << events;
  EXPECT_FALSE(focus.empty()) << events;
  // Every keystroke in the entry is counted, in a few rows; the password entry gives none.
  int64_t typed = 0;
  for (const auto& row : linesWith(events, R"("note":"value-changed")")) {
    EXPECT_EQ(row.find("AXSecureTextField"), std::string::npos) << row;
    typed += countOf(row);
  }
  EXPECT_EQ(typed, static_cast<int64_t>(word.size())) << events;
  EXPECT_GT(stats.axEventsDroppedSecure, 0);
  // Nothing typed reaches a file of the take.
  const auto everything = everyFile(dir.path());
  EXPECT_EQ(everything.find(word), std::string::npos);
  EXPECT_EQ(everything.find("quietpass"), std::string::npos);
  EXPECT_EQ(everything.find("typed by a person"), std::string::npos);
  EXPECT_EQ(everything.find("hunter2"), std::string::npos);
  // The selected label text.
  const auto selected = linesWith(selection, R"("text":"Selectable words here","length":21)");
  EXPECT_FALSE(selected.empty()) << selection << "\n" << events;
}

}  // namespace
}  // namespace tal::screen
