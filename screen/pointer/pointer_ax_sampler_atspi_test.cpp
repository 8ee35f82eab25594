// The pointer side channel over a live desktop: Xvfb with a GTK window read over AT-SPI, the X11
// pointer moved and clicked through XTest. A program of its own: libatspi initialises once per
// process, on the session bus the desktop sets up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
// Stopped once every test has run, before the program's statics go.
struct DesktopTeardown : ::testing::Environment {
  void TearDown() override {
    desktop().ax.reset();
    desktop().rig.reset();
  }
};
[[maybe_unused]] ::testing::Environment* const kTeardown = ::testing::AddGlobalTestEnvironment(new DesktopTeardown);


std::string field(const std::string& row, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = row.find(needle);
  if (at == std::string::npos) return {};
  const auto from = at + needle.size();
  return row.substr(from, row.find('"', from) - from);
}

// Runs the main queue until `sign` holds, for at most `seconds`; whether it held. Input, the
// application's events and the sampler's rows all come late on a loaded machine: each step waits
// for the rows it leads to rather than for a fixed time.
bool pumpUntil(base::MainQueue& main, const std::function<bool()>& sign, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!sign()) {
    if (std::chrono::steady_clock::now() >= until) return sign();
    main.waitAndRun(20);
  }
  return true;
}

// Clicks into a field until the application has reported the focus there and `arrived` holds. It
// reports events only once the registry has told it of the sampler's listeners, in its own time: a
// click before that goes unheard, and a second click on a field that has the focus changes nothing.
// So each retry first moves the focus to `away`, then lets the sampler's focus window pass.
bool clickInto(base::MainQueue& main, AccessibilityRig& rig, PointerAXSampler& sampler, const Point& field,
               const Point& away, const std::function<bool()>& arrived = [] { return true; }) {
  const auto focusHeard = [&] { return sampler.currentStats().focusNotifications; };
  const auto click = [&](const Point& p) { rig.x().click(static_cast<int>(p.x), static_cast<int>(p.y)); };
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto before = focusHeard();
    click(field);
    if (pumpUntil(main, [&] { return focusHeard() > before && arrived(); }, 10)) return true;
    const auto beforeAway = focusHeard();
    click(away);
    pumpUntil(main, [&] { return focusHeard() > beforeAway; }, 10);
    // Focus changes closer together than this are taken as one.
    const auto apart = std::chrono::steady_clock::now() + std::chrono::nanoseconds(2 * PointerAXSampler::focusCoalesceNs);
    pumpUntil(main, [&] { return std::chrono::steady_clock::now() >= apart; });
  }
  return false;
}

// The references of the node rows of one role.
std::vector<std::string> refsOf(const std::string& axRows, const std::string& role) {
  std::vector<std::string> refs;
  for (const auto& row : linesWith(axRows, "\"role\":\"" + role + "\"")) refs.push_back(field(row, "ax_ref"));
  return refs;
}

// The pointer rows over any of these elements.
size_t rowsOver(const std::string& pointerRows, const std::vector<std::string>& refs) {
  size_t n = 0;
  for (const auto& ref : refs) n += linesWith(pointerRows, "\"ax_ref\":\"" + ref + "\"").size();
  return n;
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
  const int bx = static_cast<int>(button->x), by = static_cast<int>(button->y);
  rig->x().movePointer(bx, by);
  ASSERT_TRUE(sampler->start(target, dir.path(), anchor));
  const auto dirs = sampler->layerDirs();
  const auto read = [&](size_t i, const char* payload) {
    return testing::readFile(dir.path() + "/" + dirs[i] + "/" + payload);
  };
  // The button monitor runs once the main queue does; the pointer rests on the button.
  ASSERT_TRUE(pumpUntil(main, [&] {
    return sampler->currentStats().monitorInstalled &&
           rowsOver(read(0, "pointer.jsonl"), refsOf(read(1, "ax.jsonl"), "AXButton")) >= 3;
  })) << read(0, "pointer.jsonl");
  rig->x().click(bx, by);
  // The row after the click is the last the click leads to.
  ASSERT_TRUE(pumpUntil(main, [&] { return !linesWith(read(1, "ax.jsonl"), R"("reason":"post-click")").empty(); }))
      << read(1, "ax.jsonl");
  ASSERT_TRUE(sampler->stop());
  main.runReady();

  const auto pointerRows = read(0, "pointer.jsonl");
  const auto axRows = read(1, "ax.jsonl");
  const auto hints = read(2, "keyframe-hints.jsonl");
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
  const auto dirs = sampler->layerDirs();
  const auto read = [&](size_t i, const char* payload) {
    return testing::readFile(dir.path() + "/" + dirs[i] + "/" + payload);
  };

  const std::string word = "zebracolt";
  // Keystrokes counted in the entry's rows so far.
  const auto typedSoFar = [&] {
    int64_t n = 0;
    for (const auto& row : linesWith(read(3, "ax-events.jsonl"), R"("note":"value-changed")")) {
      if (row.find("AXSecureTextField") == std::string::npos) n += countOf(row);
    }
    return n;
  };
  // Keys go where the focus is once the application has moved it: each click is waited for.
  const Point inEntry{entry->midX(), entry->midY()}, inPassword{password->midX(), password->midY()};
  ASSERT_TRUE(clickInto(main, *rig, *sampler, inEntry, inPassword)) << read(3, "ax-events.jsonl");
  rig->x().pressKey("End");
  rig->x().typeText(word);
  // Every keystroke written before the next field's changes begin: a burst still held back would
  // be written with the password entry's.
  ASSERT_TRUE(pumpUntil(main, [&] { return typedSoFar() >= static_cast<int64_t>(word.size()); }))
      << read(3, "ax-events.jsonl");
  ASSERT_TRUE(clickInto(main, *rig, *sampler, inPassword, inEntry)) << read(3, "ax-events.jsonl");
  rig->x().typeText("quietpass");
  ASSERT_TRUE(pumpUntil(main, [&] { return sampler->currentStats().axEventsDroppedSecure > 0; }));
  // Select the label's text by dragging across it.
  rig->x().movePointer(static_cast<int>(label->minX()) + 1, static_cast<int>(label->midY()));
  rig->x().buttonDown(1);
  for (int x = static_cast<int>(label->minX()) + 1; x <= static_cast<int>(label->maxX()) + 2; x += 8) {
    rig->x().movePointer(x, static_cast<int>(label->midY()));
    pump(20);
  }
  rig->x().movePointer(static_cast<int>(label->maxX()) + 2, static_cast<int>(label->midY()));
  rig->x().buttonUp(1);
  ASSERT_TRUE(pumpUntil(main, [&] {
    return !linesWith(read(6, "selection.jsonl"), R"("text":"Selectable words here","length":21)").empty();
  })) << read(6, "selection.jsonl");
  ASSERT_TRUE(sampler->stop());
  main.runReady();

  const auto events = read(3, "ax-events.jsonl");
  const auto selection = read(6, "selection.jsonl");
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

// Every file of a take folder, each JSON text or JSON line read back by Debian's python3.
bool pythonReadsEveryFile(const std::string& dir, std::string* out) {
  const std::string script = dir + ".check.py";
  testing::writeFile(script, R"(import json, os, sys
n = 0
for root, _, files in os.walk(sys.argv[1]):
    for f in files:
        p = os.path.join(root, f)
        with open(p, encoding="utf-8") as fh:
            if f.endswith(".jsonl"):
                for line in fh:
                    json.loads(line)
                    n += 1
            else:
                json.load(fh)
                n += 1
print(n)
)");
  const std::string cmd = "timeout 60 python3 " + script + " " + dir + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) *out += buf;
  return ::pclose(p) == 0;
}

// The recorded application's elements of one role, in tree order.
std::vector<std::pair<AXUIElement, AXNodeInfo>> elementsOf(AXReader& reader, const Rect& frame, std::string_view role) {
  std::vector<std::pair<AXUIElement, AXNodeInfo>> out;
  const auto w = reader.window(frame, 4);
  if (!w) return out;
  std::vector<AXUIElement> queue{w->first};
  for (size_t i = 0; i < queue.size() && i < 500; ++i) {
    const auto info = reader.info(queue[i]);
    if (info && info->role == role && info->frame()) out.emplace_back(queue[i], *info);
    for (auto& c : reader.children(queue[i], 100)) queue.push_back(std::move(c));
  }
  return out;
}

TEST(PointerAXSamplerAtspi, AWholeTakeOfAGtkWindow) {
  auto& d = desktop();
  if (!d.rig || !d.ax) GTEST_SKIP() << "no accessibility desktop here: " << d.why;
  auto* rig = d.rig.get();
  auto* ax = d.ax.get();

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

  AXReader reader(*ax, base::SystemClock::instance(), rig->appPid());
  std::optional<Point> entry, view, button;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [e, info] : elementsOf(reader, target.frame, "AXTextField")) {
      if (info.subrole.empty() && !entry) entry = Point{info.frame()->midX(), info.frame()->midY()};
    }
    for (const auto& [e, info] : elementsOf(reader, target.frame, "AXTextArea")) {
      view = Point{info.frame()->midX(), info.frame()->midY()};
    }
    for (const auto& [e, info] : elementsOf(reader, target.frame, "AXButton")) {
      button = Point{info.frame()->midX(), info.frame()->midY()};
    }
    return entry && view && button;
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
  const auto at = [](const Point& p) { return std::pair{static_cast<int>(p.x), static_cast<int>(p.y)}; };
  rig->x().movePointer(at(*entry).first, at(*entry).second);
  ASSERT_TRUE(sampler->start(target, dir.path(), anchor));
  const auto dirs = sampler->layerDirs();
  ASSERT_EQ(dirs.size(), 9u);
  const auto read = [&](size_t i, const char* payload) {
    return testing::readFile(dir.path() + "/" + dirs[i] + "/" + payload);
  };
  const auto edited = [&] { return linesWith(read(5, "edit-activity.jsonl"), R"("role":"AXTextField")"); };
  // (Earlier tests of this program may have typed into the entry already.)
  const auto charsOf = [](const std::string& row) {
    const auto pos = row.find(R"("title":"Name","chars":)");
    return pos == std::string::npos ? -1 : std::stoll(row.substr(pos + 23));
  };
  // Into the entry (the text view takes the focus between tries), then five keys typed.
  ASSERT_TRUE(clickInto(main, *rig, *sampler, *entry, *view, [&] {
    return !linesWith(read(2, "keyframe-hints.jsonl"), R"("title":"Name")").empty() && !edited().empty();
  })) << read(2, "keyframe-hints.jsonl") << read(5, "edit-activity.jsonl");
  for (const char* key : {"z", "q", "x", "j", "v"}) {
    rig->x().pressKey(key);
    pump(60);
  }
  ASSERT_TRUE(pumpUntil(main, [&] {
    const auto rows = edited();
    return charsOf(rows.back()) >= charsOf(rows.front()) + 5;
  })) << read(5, "edit-activity.jsonl");
  // The text view scrolled down with the wheel. Only a move the sampler saw happen gives a row, and
  // it first reads the bar in its own time: a notch at a time until a row comes.
  rig->x().movePointer(at(*view).first, at(*view).second);
  const auto scrolled = [&] { return !linesWith(read(7, "scroll.jsonl"), R"("axis":"v")").empty(); };
  for (int i = 0; i < 24 && !scrolled(); ++i) {
    rig->x().buttonDown(5);
    rig->x().buttonUp(5);
    pumpUntil(main, scrolled, 3);
  }
  ASSERT_TRUE(pumpUntil(main, scrolled)) << read(7, "scroll.jsonl");
  // Resting on the button.
  rig->x().movePointer(at(*button).first, at(*button).second);
  ASSERT_TRUE(pumpUntil(main, [&] {
    return rowsOver(read(0, "pointer.jsonl"), refsOf(read(1, "ax.jsonl"), "AXButton")) > 0;
  }));
  ASSERT_TRUE(sampler->stop());
  main.runReady();

  const auto axRows = read(1, "ax.jsonl");
  const auto edits = edited();
  const auto scrolls = read(7, "scroll.jsonl");
  const auto navigation = read(4, "navigation.jsonl");

  // The entry's count: its length when focus arrived, then five characters more.
  ASSERT_FALSE(edits.empty()) << read(5, "edit-activity.jsonl");
  ASSERT_GE(charsOf(edits.front()), 0) << edits.front();
  EXPECT_EQ(charsOf(edits.back()), charsOf(edits.front()) + 5) << edits.back();
  // The view's vertical bar moved down; GTK's bars show no knob.
  const auto down = linesWith(scrolls, R"("axis":"v")");
  ASSERT_FALSE(down.empty()) << scrolls;
  EXPECT_NE(down.back().find(R"("visible_fraction":null})"), std::string::npos) << down.back();
  EXPECT_EQ(linesWith(scrolls, R"("pos":0,)").size(), 0u) << scrolls;
  // Clicking into the entry moved the focus: a snapshot and a hint naming the entry.
  const auto hints = read(2, "keyframe-hints.jsonl");
  const auto focusHints = linesWith(hints, R"("reason":"focus-change")");
  ASSERT_FALSE(focusHints.empty()) << hints;
  EXPECT_FALSE(linesWith(hints, R"("title":"Name")").empty()) << hints;
  EXPECT_FALSE(linesWith(axRows, R"("reason":"focus-change")").empty());
  // Where the person is: the window's title and the application.
  ASSERT_FALSE(navigation.empty());
  EXPECT_NE(navigation.find(R"("url":null,"title":"AX Rig")"), std::string::npos) << navigation;

  // Every reference of every layer resolves to a node row, and what was typed is in no file.
  std::string all;
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!file.is_regular_file()) continue;
    const auto text = testing::readFile(file.path().string());
    for (const char* typed : {"zqxjv", "typed by", "hunter2"}) {
      EXPECT_EQ(text.find(typed), std::string::npos) << typed << " in " << file.path();
    }
    if (file.path().extension() != ".jsonl" || file.path().filename() == "ax.jsonl") continue;
    for (const auto& row : linesWith(text, "\"ax_ref\":\"")) {
      EXPECT_FALSE(linesWith(axRows, "\"ax_ref\":\"" + field(row, "ax_ref") + "\",\"parent\"").empty())
          << file.path().filename() << ": " << row;
    }
  }
  // Each of the nine layers closed with its coverage claim.
  for (const auto& layer : dirs) {
    const auto header = testing::readFile(dir.path() + "/" + layer + "/layer.json");
    EXPECT_NE(header.find("\"coverage\""), std::string::npos) << layer;
  }
  std::string out;
  EXPECT_TRUE(pythonReadsEveryFile(dir.path(), &out)) << out;
}

}  // namespace
}  // namespace tal::screen
