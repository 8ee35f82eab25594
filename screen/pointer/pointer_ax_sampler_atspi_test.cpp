// The pointer side channel over a live desktop: Xvfb with a GTK window read over AT-SPI, the X11
// pointer moved and clicked through XTest. A program of its own: libatspi initialises once per
// process, on the session bus the desktop sets up.
#include <gtest/gtest.h>

#include <chrono>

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

// The lines of a row file that hold a text.
std::vector<std::string> linesWith(const std::string& rows, const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < rows.size()) {
    const size_t end = rows.find('\n', from);
    const std::string line = rows.substr(from, end - from);
    if (line.find(text) != std::string::npos) out.push_back(line);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

std::string field(const std::string& row, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = row.find(needle);
  if (at == std::string::npos) return {};
  const auto from = at + needle.size();
  return row.substr(from, row.find('"', from) - from);
}

TEST(PointerAXSamplerAtspi, ClickOnAGtkButton) {
  std::string why;
  const auto rig = AccessibilityRig::start(&why);
  if (!rig) GTEST_SKIP() << "no accessibility desktop here: " << why;
  const auto ax = platform::accessibility::AtspiAccessibility::open(rig->display().c_str(), &why);
  if (!ax) GTEST_SKIP() << "AT-SPI could not start here: " << why;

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

}  // namespace
}  // namespace tal::screen
