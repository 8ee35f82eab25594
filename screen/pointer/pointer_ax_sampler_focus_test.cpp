// Focus tracking and the focus layers of the pointer side channel, on virtual time over a
// simulated desktop: the 250 ms poll, edit activity, scroll, navigation and the area observer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/accessibility/sim_accessibility.h"
#include "platform/pointer/sim_pointer.h"
#include "screen/capture/test_dir.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::screen {

// Reaches the work-queue handlers the notification observer and the poll timer call.
struct PointerAXSamplerFocusPeer {
  static void focus(PointerAXSampler& s, const AXUIElement& element, uint64_t ns) {
    s.services_.work.sync([&] { s.handleFocus(element, ns); });
  }
  static void poll(PointerAXSampler& s) {
    s.services_.work.sync([&] { s.pollFocusLayers(); });
  }
  static void setPendingTicks(PointerAXSampler& s, int64_t n) {
    std::lock_guard lock(s.mu_);
    s.pendingTicks_ = n;
  }
  static int32_t areaObservedPID(PointerAXSampler& s) {
    int32_t pid = 0;
    s.services_.work.sync([&] { pid = s.areaObservedPID_; });
    return pid;
  }
};

namespace {

using json = nlohmann::ordered_json;
using platform::accessibility::SimAccessibility;
using testing::readFile;
using TargetGeometry::WindowEntry;
namespace pax = platform::accessibility;

constexpr uint64_t kMs = 1'000'000;
constexpr int32_t kOwnPID = 66;
constexpr int32_t kPid = 10;

// A form: a text field, a password field, a button known only by its description, an unnamed
// group, a second window outside the target, and a text area inside two nested scroll areas.
constexpr const char* kFormTree = R"({"id":"app","AXRole":"AXApplication","AXTitle":"Editor",
  "AXFocusedUIElement":{"ref":"field"},"children":[
  {"id":"win","AXRole":"AXWindow","AXTitle":"notes.txt","AXPosition":{"x":100,"y":100},"AXSize":{"w":400,"h":300},
   "children":[
    {"id":"field","AXRole":"AXTextField","AXTitle":"Name","AXValue":"typed words","AXNumberOfCharacters":0,
     "AXPosition":{"x":110,"y":110},"AXSize":{"w":200,"h":24}},
    {"id":"pw","AXRole":"AXTextField","AXSubrole":"AXSecureTextField","AXTitle":"Password",
     "AXNumberOfCharacters":3,"AXPosition":{"x":110,"y":140},"AXSize":{"w":200,"h":24}},
    {"id":"go","AXRole":"AXButton","AXDescription":"Go on","AXPosition":{"x":320,"y":110},"AXSize":{"w":60,"h":24}},
    {"id":"bare","AXRole":"AXGroup","AXPosition":{"x":320,"y":140},"AXSize":{"w":60,"h":24}},
    {"id":"outer","AXRole":"AXScrollArea","AXVerticalScrollBar":{"ref":"ovb"},
     "AXPosition":{"x":110,"y":170},"AXSize":{"w":380,"h":220},"children":[
      {"id":"ovb","AXRole":"AXScrollBar","AXValue":0.5,"AXPosition":{"x":478,"y":170},"AXSize":{"w":12,"h":220}},
      {"id":"inner","AXRole":"AXScrollArea","AXVerticalScrollBar":{"ref":"ivb"},"AXHorizontalScrollBar":{"ref":"ihb"},
       "AXPosition":{"x":120,"y":180},"AXSize":{"w":300,"h":150},"children":[
        {"id":"ivb","AXRole":"AXScrollBar","AXValue":0.2,"AXPosition":{"x":408,"y":180},"AXSize":{"w":12,"h":100},
         "children":[{"id":"ivk","AXRole":"AXValueIndicator","AXSize":{"w":12,"h":40}}]},
        {"id":"ihb","AXRole":"AXScrollBar","AXValue":0,"AXPosition":{"x":120,"y":318},"AXSize":{"w":288,"h":12}},
        {"id":"text","AXRole":"AXTextArea","AXTitle":"Body","AXValue":"typed body","AXNumberOfCharacters":10,
         "AXPosition":{"x":120,"y":180},"AXSize":{"w":280,"h":130}}]}]}]},
  {"id":"win2","AXRole":"AXWindow","AXTitle":"Palette","AXPosition":{"x":600,"y":100},"AXSize":{"w":100,"h":100},
   "children":[{"id":"tool","AXRole":"AXButton","AXTitle":"Tool","AXPosition":{"x":610,"y":110},
                "AXSize":{"w":40,"h":40}}]}]})";

// A browser window: an address field and a page with a link.
constexpr const char* kBrowserTree = R"({"id":"app","AXRole":"AXApplication","AXTitle":"Browser",
  "AXFocusedUIElement":{"ref":"link"},"children":[
  {"id":"win","AXRole":"AXWindow","AXTitle":"Example page","AXPosition":{"x":100,"y":100},"AXSize":{"w":400,"h":300},
   "children":[
    {"id":"addr","AXRole":"AXTextField","AXTitle":"Address","AXNumberOfCharacters":12,
     "AXPosition":{"x":110,"y":105},"AXSize":{"w":380,"h":24}},
    {"id":"web","AXRole":"AXWebArea","AXTitle":"The page's own title",
     "AXURL":{"url":"https://ann:pw@example.com:8443/docs/a?q=private#frag"},
     "AXPosition":{"x":100,"y":140},"AXSize":{"w":400,"h":260},"children":[
      {"id":"link","AXRole":"AXLink","AXTitle":"More","AXPosition":{"x":120,"y":160},"AXSize":{"w":60,"h":20}}]}]}]})";

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<json> rowsOf(const std::string& text) {
  std::vector<json> out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    out.push_back(json::parse(text.substr(from, end - from)));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

struct FocusTake {
  explicit FocusTake(const char* tree, CaptureTarget::Kind kind = CaptureTarget::Kind::window, bool trusted = true) {
    anchor.t0HostNs = static_cast<uint64_t>(scheduler.now());
    anchor.t0UTC = UtcTime{1'767'225'600.0};
    target.kind = kind;
    if (kind == CaptureTarget::Kind::window) {
      target.windowID = 4;
      target.pid = kPid;
      target.app = "Editor";
      target.bundleID = "org.example.editor";
      target.title = "notes.txt";
      target.frame = {100, 100, 400, 300};
    } else {
      target.frame = {0, 0, 1000, 800};
    }
    target.displayID = 1;
    target.backingScale = 2;
    windows = {WindowEntry{4, kPid, "Editor", "notes.txt", 0, 1.0, {100, 100, 400, 300}, true}};
    ax.setTrusted(trusted);
    if (tree != nullptr) {
      EXPECT_TRUE(ax.addApplication(kPid, tree));
    }
    pointer.moveTo({900, 900});
    PointerAXSampler::Services services{
        .clock = scheduler.clock(),
        .work = *work,
        .grid = grid.get(),
        .mainQueue = *main,
        .pointer = pointer,
        .cursorName = [] { return std::optional<std::string>("arrow"); },
        .windowList = [this] { return windows; },
        .resolveGeometry =
            [](const CaptureTarget& t, const Rect& bounds) {
              CaptureTarget out = t;
              out.frame = bounds;
              return out;
            },
        .displayAsleep = [](uint32_t) { return false; },
        .bundleID = [](int32_t pid) -> std::optional<std::string> { return fmt::format("org.example.app{}", pid); },
        .ownPID = kOwnPID,
        .accessibility = &ax,
        .layerID = [this](UtcTime) { return fmt::format("clyr_00000000-0000-7000-8000-{:012}", ++ids); },
        .owned = nullptr,
        .localizedName = [](int32_t pid) -> std::optional<std::string> {
          if (pid == kPid) return std::nullopt;
          return fmt::format("App {}", pid);
        }};
    sampler = PointerAXSampler::create({}, std::move(services));
  }
  ~FocusTake() {
    if (sampler) (void)sampler->stop();
  }

  void start() { ASSERT_TRUE(sampler->start(target, dir.path(), anchor)); }
  // Runs everything due up to t0 + ms.
  void runTo(int ms) { scheduler.runUntil(static_cast<int64_t>(anchor.t0HostNs + static_cast<uint64_t>(ms) * kMs)); }
  uint64_t at(int ms) const { return anchor.t0HostNs + static_cast<uint64_t>(ms) * kMs; }
  void focusOn(const char* id) { ax.setAttribute("app", "AXFocusedUIElement", pax::Value(ax.element(id))); }
  std::string layer(size_t i) { return dir.path() + "/" + sampler->layerDirs().at(i); }
  std::vector<json> rows(size_t layerIndex, const char* payload) { return rowsOf(readFile(layer(layerIndex) + "/" + payload)); }
  std::vector<json> editRows() { return rows(5, "edit-activity.jsonl"); }
  std::vector<json> navigationRows() { return rows(4, "navigation.jsonl"); }
  std::vector<json> scrollRows() { return rows(7, "scroll.jsonl"); }
  std::vector<json> hints() { return rows(2, "keyframe-hints.jsonl"); }
  std::set<std::string> writtenRefs() {
    std::set<std::string> out;
    for (const auto& row : rows(1, "ax.jsonl")) {
      if (row.contains("ax_ref") && row["ax_ref"].is_string()) out.insert(row["ax_ref"].get<std::string>());
    }
    return out;
  }
  // Every reference a row of these layers carries has its node row in the ax-tree layer.
  void expectEveryReferenceResolves() {
    const auto written = writtenRefs();
    for (const auto& rows : {editRows(), scrollRows(), hints()}) {
      for (const auto& row : rows) {
        const json& ref = row.contains("detail") ? row["detail"]["ax_ref"] : row["ax_ref"];
        if (ref.is_string()) {
          EXPECT_TRUE(written.contains(ref.get<std::string>())) << row.dump();
        }
      }
    }
  }

  testing::TempDir dir;
  base::VirtualScheduler scheduler;
  std::unique_ptr<base::VirtualQueue> work = scheduler.makeQueue("work");
  std::unique_ptr<base::VirtualQueue> grid = scheduler.makeQueue("grid");
  std::unique_ptr<base::VirtualQueue> main = scheduler.makeQueue("main");
  platform::pointer::SimPointer pointer;
  SimAccessibility ax{&scheduler.clock()};
  std::vector<WindowEntry> windows;
  int ids = 0;
  ClockAnchor anchor;
  CaptureTarget target;
  std::shared_ptr<PointerAXSampler> sampler;
};

TEST(FocusLayers, EditActivityCountsWithoutReadingText) {
  FocusTake take(kFormTree);
  take.start();
  take.runTo(250);  // first poll: the field with 0 characters
  take.runTo(500);  // unchanged: nothing
  take.ax.setAttribute("field", "AXNumberOfCharacters", pax::Number{5});  // five typed between two polls
  take.runTo(750);
  take.ax.setAttribute("field", "AXNumberOfCharacters", pax::Number{3});  // deleting
  take.runTo(1000);
  take.focusOn("pw");  // a password field never gives a row, even while its count changes
  take.runTo(1250);
  take.ax.setAttribute("pw", "AXNumberOfCharacters", pax::Number{4});
  take.runTo(1500);
  take.focusOn("go");  // no count at all: one row with null, then nothing
  take.runTo(1750);
  take.runTo(2000);
  take.focusOn("field");  // back with the count unchanged: its ref differs from the last row's
  take.runTo(2250);
  take.ax.removeAttribute("app", "AXFocusedUIElement");  // away and back, count unchanged: no row
  take.runTo(2500);
  take.focusOn("field");
  take.runTo(2750);
  ASSERT_TRUE(take.sampler->stop());

  const auto rows = take.editRows();
  struct Want {
    int tMs;
    const char* role;
    std::optional<const char*> title;
    std::optional<int> chars;
  };
  const Want want[] = {{250, "AXTextField", "Name", 0},
                       {750, "AXTextField", "Name", 5},
                       {1000, "AXTextField", "Name", 3},
                       {1750, "AXButton", "Go on", std::nullopt},
                       {2250, "AXTextField", "Name", 3}};
  ASSERT_EQ(rows.size(), std::size(want)) << readFile(take.layer(5) + "/edit-activity.jsonl");
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(r["t_ms"], want[i].tMs) << i;
    EXPECT_EQ(r["role"], want[i].role) << i;
    EXPECT_EQ(r["title"], *want[i].title) << i;
    EXPECT_EQ(r["chars"], want[i].chars ? json(*want[i].chars) : json(nullptr)) << i;
    EXPECT_TRUE(r["ax_ref"].is_string()) << i;
  }
  EXPECT_EQ(rows[0]["ax_ref"], rows[4]["ax_ref"]);
  EXPECT_NE(rows[0]["ax_ref"], rows[3]["ax_ref"]);
  take.expectEveryReferenceResolves();
  // What was typed is never asked for, so it can reach no file.
  EXPECT_EQ(take.ax.asked("AXValue", "field"), 0u);
  EXPECT_EQ(take.ax.asked("AXValue", "pw"), 0u);
  EXPECT_EQ(readFile(take.layer(1) + "/ax.jsonl").find("typed"), std::string::npos);
  const auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.focusPolls, 11);
  EXPECT_EQ(stats.rows.at("edit-activity"), 5);
}

TEST(FocusLayers, PollsSkipOnABacklogAndKeepTheSameElement) {
  FocusTake take(kFormTree);
  take.start();
  take.runTo(250);
  using Peer = PointerAXSamplerFocusPeer;
  Peer::setPendingTicks(*take.sampler, 3);
  Peer::poll(*take.sampler);
  auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.focusPolls, 1);
  EXPECT_EQ(stats.focusPollsSkipped, 1);
  // Two ticks waiting: the poll runs, and re-reads the same element without a new subject.
  take.ax.clearLog();
  Peer::setPendingTicks(*take.sampler, 2);
  take.ax.setAttribute("field", "AXNumberOfCharacters", pax::Number{2});
  Peer::poll(*take.sampler);
  Peer::setPendingTicks(*take.sampler, 0);
  stats = take.sampler->currentStats();
  EXPECT_EQ(stats.focusPolls, 2);
  EXPECT_EQ(stats.focusPollsSkipped, 1);
  EXPECT_EQ(take.ax.asked("AXRole", "win"), 0u) << "no new subject: the window is not read again";
  EXPECT_EQ(take.ax.asked("AXNumberOfCharacters", "field"), 1u) << "the element itself is read afresh";
  ASSERT_TRUE(take.sampler->stop());
  ASSERT_EQ(take.editRows().size(), 2u);
  EXPECT_EQ(take.editRows()[1]["chars"], 2);
  EXPECT_EQ(take.sampler->currentStats().focusPolls, 2) << "the timer stops with the take";

  // Without accessibility there are no polls at all.
  FocusTake untrusted(kFormTree, CaptureTarget::Kind::window, false);
  untrusted.start();
  untrusted.runTo(1000);
  ASSERT_TRUE(untrusted.sampler->stop());
  EXPECT_EQ(untrusted.sampler->currentStats().focusPolls, 0);
}

TEST(FocusLayers, FocusChangesAreCoalescedAndHinted) {
  FocusTake take(kFormTree);
  take.start();
  using Peer = PointerAXSamplerFocusPeer;
  auto& s = *take.sampler;
  Peer::focus(s, take.ax.element("field"), take.at(1000));
  Peer::focus(s, take.ax.element("go"), take.at(1200));   // 200 ms later: coalesced
  Peer::focus(s, take.ax.element("go"), take.at(1300));   // exactly 300 ms after the last handled one
  Peer::focus(s, take.ax.element("tool"), take.at(1700));  // another window: outside the target
  Peer::focus(s, take.ax.element("bare"), take.at(1800));  // not held back by the outside one
  Peer::focus(s, take.ax.element("go"), take.at(1700));    // stamped before the last handled one
  ASSERT_TRUE(s.stop());

  const auto stats = s.currentStats();
  EXPECT_EQ(stats.focusNotifications, 6);
  EXPECT_EQ(stats.focusCoalesced, 2);
  EXPECT_EQ(stats.focusOutsideTarget, 1);
  EXPECT_EQ(stats.snapshots.at("focus-change"), 3);
  std::vector<json> details;
  for (const auto& h : take.hints()) {
    if (h["reason"] == "focus-change") details.push_back(h);
  }
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0]["t_ms"], 1000);
  EXPECT_EQ(details[0]["detail"]["title"], "Name");
  EXPECT_EQ(details[0]["detail"]["role"], "AXTextField");
  EXPECT_EQ(details[1]["t_ms"], 1300);
  EXPECT_EQ(details[1]["detail"]["title"], "Go on") << "the description when there is no title";
  EXPECT_EQ(details[2]["t_ms"], 1800);
  EXPECT_EQ(details[2]["detail"]["title"], "notes.txt") << "the window's title when the element has neither";
  std::vector<std::string> keys;
  for (const auto& [k, v] : details[0]["detail"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "ax_ref", "role"}));
  take.expectEveryReferenceResolves();
}

TEST(FocusLayers, ScrollFollowsThePointerOrTheFocus) {
  FocusTake take(kFormTree);
  take.focusOn("text");
  take.start();
  take.runTo(250);  // baselines of the inner area's two bars
  take.ax.setAttribute("ivb", "AXValue", pax::Number{0.25});
  take.runTo(500);  // "v" 0.25
  take.ax.setAttribute("ivb", "AXValue", pax::Number{0.255});
  take.runTo(750);  // within 0.01 of 0.25: nothing
  take.ax.setAttribute("ivb", "AXValue", pax::Number{0.5});
  take.ax.setAttribute("ihb", "AXValue", pax::Number{1.7});
  take.runTo(1000);  // both bars: "v" first, the horizontal one clamped to 1
  // The pointer over the outer bar: its area, not the focus's, for as long as the hit is recent.
  take.pointer.moveTo({484, 300});
  take.runTo(1100);  // the tick's hit
  take.runTo(1250);  // baseline of the outer bar
  take.ax.setAttribute("ovb", "AXValue", pax::Number{0.7});
  take.runTo(1500);  // the outer area's row
  take.pointer.moveTo({900, 900});  // off the target: the last hit (at 1500 ms) ages
  take.ax.setAttribute("ovb", "AXValue", pax::Number{0.9});
  take.ax.setAttribute("ivb", "AXValue", pax::Number{0.1});
  take.runTo(1750);  // still recent: the outer area
  take.runTo(2000);  // 500 ms old: the focus's inner area again
  // Over an element with no scroll area around it: the focus's area.
  take.pointer.moveTo({340, 120});
  take.ax.setAttribute("ivb", "AXValue", pax::Number{0.3});
  take.runTo(2250);
  ASSERT_TRUE(take.sampler->stop());

  const auto rows = take.scrollRows();
  struct Want {
    int tMs;
    const char* axis;
    double pos;
    std::optional<double> fraction;
  };
  const Want want[] = {{500, "v", 0.25, 0.4},         {1000, "v", 0.5, 0.4},          {1000, "h", 1, std::nullopt},
                       {1500, "v", 0.7, std::nullopt}, {1750, "v", 0.9, std::nullopt}, {2000, "v", 0.1, 0.4},
                       {2250, "v", 0.3, 0.4}};
  ASSERT_EQ(rows.size(), std::size(want)) << readFile(take.layer(7) + "/scroll.jsonl");
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["t_ms"], want[i].tMs) << i;
    EXPECT_EQ(rows[i]["axis"], want[i].axis) << i;
    EXPECT_EQ(rows[i]["pos"], want[i].pos) << i;
    EXPECT_EQ(rows[i]["visible_fraction"], want[i].fraction ? json(*want[i].fraction) : json(nullptr)) << i;
    EXPECT_TRUE(rows[i]["ax_ref"].is_string()) << i;
  }
  EXPECT_EQ(rows[0]["ax_ref"], rows[2]["ax_ref"]) << "one area, two axes";
  EXPECT_NE(rows[0]["ax_ref"], rows[3]["ax_ref"]) << "the nested inner area, then the outer one";
  take.expectEveryReferenceResolves();
}

TEST(FocusLayers, NavigationRowsForAWindow) {
  FocusTake take(kBrowserTree);
  take.start();
  take.runTo(250);  // the page under the focused link
  take.runTo(500);  // unchanged
  take.focusOn("addr");
  take.runTo(750);  // the page is remembered while the title stays: no change
  take.ax.setAttribute("win", "AXTitle", std::string(250, 'T'));
  take.runTo(1000);  // a new title forgets the page: null address
  take.focusOn("link");
  take.runTo(1250);
  take.ax.setAttribute("web", "AXURL", pax::ErrorValue{pax::AXError::cannotComplete});
  take.runTo(1500);  // a time-out: no row, counted; the reader rests 2 s
  take.runTo(3400);
  take.ax.removeAttribute("web", "AXURL");
  take.runTo(3500);  // the page stops answering without a time-out: null address
  ASSERT_TRUE(take.sampler->stop());

  const auto rows = take.navigationRows();
  const std::string title200(200, 'T');
  const std::vector<json> want = {
      {{"t_ms", 250}, {"url", "https://example.com:8443/docs/a"}, {"title", "Example page"}, {"app", "Editor"}},
      {{"t_ms", 1000}, {"url", nullptr}, {"title", title200}, {"app", "Editor"}},
      {{"t_ms", 1250}, {"url", "https://example.com:8443/docs/a"}, {"title", title200}, {"app", "Editor"}},
  };
  ASSERT_GE(rows.size(), want.size()) << readFile(take.layer(4) + "/navigation.jsonl");
  for (size_t i = 0; i < want.size(); ++i) {
    for (const auto& [k, v] : want[i].items()) EXPECT_EQ(rows[i][k], v) << i << " " << k;
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["url"], nullptr);
  EXPECT_EQ(rows[3]["t_ms"], 3500);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t_utc", "t_ms", "url", "title", "app"}));
  EXPECT_EQ(take.sampler->currentStats().navigationUnreadable, 1);
  const auto text = readFile(take.layer(4) + "/navigation.jsonl");
  for (const char* hidden : {"private", "frag", "ann", "own title"}) EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
}

TEST(FocusLayers, NavigationLooksForTheWindowOnceASecond) {
  FocusTake take(kBrowserTree);
  take.ax.removeAttribute("app", "AXFocusedUIElement");
  take.target.frame = {0, 0, 50, 50};  // no window has this frame
  take.windows.clear();
  take.start();
  take.ax.clearLog();
  take.runTo(2600);
  ASSERT_TRUE(take.sampler->stop());
  EXPECT_EQ(take.ax.asked("AXWindows"), 3u) << "at 250, 1250 and 2250 ms of ten polls";
  const auto rows = take.navigationRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], nullptr);
  EXPECT_EQ(rows[0]["url"], nullptr);
}

// An area over two applications: A (pid 20) with a window at (600, 100) whose title bar may leave the
// area, and B (pid 30) whose window may cover it.
std::string areaApp(const std::string& name, int x, int y) {
  return fmt::format(R"({{"id":"{0}","AXRole":"AXApplication","AXFocusedUIElement":{{"ref":"{0}-field"}},"children":[
    {{"id":"{0}-win","AXRole":"AXWindow","AXTitle":"{0} window","AXPosition":{{"x":{1},"y":{2}}},
      "AXSize":{{"w":200,"h":200}},"children":[
      {{"id":"{0}-field","AXRole":"AXTextField","AXTitle":"Search","AXNumberOfCharacters":4,
        "AXPosition":{{"x":{1},"y":{3}}},"AXSize":{{"w":150,"h":24}}}}]}}]}})",
                     name, x, y, y + 100);
}

TEST(FocusLayers, AreaLayersShowOnlyWhatTheAreaShows) {
  struct Case {
    const char* name;
    int winY;          // A's window top
    bool coverField;   // B's window lies over A's text field
    bool coverTitle;   // B's window lies over A's title bar
    bool editRow;
    bool title;
  };
  const Case cases[] = {
      {"in the area", 100, false, false, true, true},
      {"title bar above the area", -60, false, false, true, false},
      {"title bar covered", 100, false, true, true, false},
      {"field covered", 100, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusTake take(nullptr, CaptureTarget::Kind::area);
    ASSERT_TRUE(take.ax.addApplication(20, areaApp("a", 600, c.winY)));
    ASSERT_TRUE(take.ax.addApplication(30, areaApp("b", 100, 500)));
    take.windows = {WindowEntry{5, 20, "A", std::nullopt, 0, 1.0, {600, double(c.winY), 200, 200}, true},
                    WindowEntry{6, 30, "B", std::nullopt, 0, 1.0, {100, 500, 200, 200}, true}};
    if (c.coverField) take.windows.insert(take.windows.begin(), {7, 30, "B", std::nullopt, 0, 1.0, {590, double(c.winY) + 90, 220, 50}, true});
    if (c.coverTitle) take.windows.insert(take.windows.begin(), {8, 30, "B", std::nullopt, 0, 1.0, {590, double(c.winY) - 5, 220, 40}, true});
    take.ax.setFocusedApplication(20);
    take.start();
    take.runTo(500);
    ASSERT_TRUE(take.sampler->stop());
    EXPECT_EQ(take.editRows().size(), c.editRow ? 1u : 0u);
    const auto nav = take.navigationRows();
    ASSERT_EQ(nav.size(), 1u);
    EXPECT_EQ(nav[0]["title"], c.title ? json("a window") : json(nullptr));
    EXPECT_EQ(nav[0]["app"], "App 20");
  }
}

TEST(FocusLayers, TheAreaObserverFollowsTheFrontApplication) {
  FocusTake take(nullptr, CaptureTarget::Kind::area);
  ASSERT_TRUE(take.ax.addApplication(20, areaApp("a", 600, 100)));
  ASSERT_TRUE(take.ax.addApplication(30, areaApp("b", 100, 500)));
  take.windows = {WindowEntry{5, 20, "A", std::nullopt, 0, 1.0, {600, 100, 200, 200}, true},
                  WindowEntry{6, 30, "B", std::nullopt, 0, 1.0, {100, 500, 200, 200}, true}};
  take.ax.setFocusedApplication(20);
  take.start();
  using Peer = PointerAXSamplerFocusPeer;
  take.runTo(250);
  EXPECT_EQ(Peer::areaObservedPID(*take.sampler), 20);
  // A's observer registers on its own thread; on a busy machine it may not have yet. Let it, so that
  // the registrations below come in the order the front changed.
  for (int i = 0; i < 200 && take.ax.registrations().size() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  take.ax.setFocusedApplication(30);
  take.runTo(260);
  take.runTo(260 + 500 + 250);  // within 500 ms plus one poll
  EXPECT_EQ(Peer::areaObservedPID(*take.sampler), 30);
  EXPECT_EQ(take.sampler->currentStats().areaObserverRetargets, 2);
  // The observer registers on its own thread: once it has, the next front check notes it.
  for (int i = 0; i < 200 && take.ax.registrations().size() < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  take.runTo(1600);
  take.ax.setFocusedApplication(0);
  take.runTo(2200);
  EXPECT_EQ(Peer::areaObservedPID(*take.sampler), 0);
  ASSERT_TRUE(take.sampler->stop());
  const auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.areaObserverRetargets, 2) << "no application in front is no retarget";
  EXPECT_TRUE(stats.axEventsObserverInstalled);
  // An observer with every note for A, then for B; none once nothing is in front.
  std::vector<std::string> added;
  for (const auto& r : take.ax.registrations()) {
    if (r.starts_with("add ")) added.push_back(r.substr(4, r.find(' ', 4) - 4));
  }
  EXPECT_EQ(added, (std::vector<std::string>(8, "20") + std::vector<std::string>(8, "30")));
  // The edit-activity layer followed: A's field, then B's.
  const auto rows = take.editRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0]["ax_ref"], rows[1]["ax_ref"]);
  const auto nav = take.navigationRows();
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav[0]["app"], "App 20");
  EXPECT_EQ(nav[1]["app"], "App 30");
}

TEST(FocusLayers, ANewNavigationStateClosesTheSelectionFirst) {
  std::string tree = kBrowserTree;
  const std::string_view link = R"("AXTitle":"More",)";
  tree.replace(tree.find(link), link.size(),
               R"("AXTitle":"More","AXSelectedTextRange":{"location":0,"length":4},"AXSelectedText":"More",)");
  FocusTake take(tree.c_str());
  take.start();
  take.runTo(400);
  take.sampler->axNotification(AXEventNote::selectionChanged, take.ax.element("link"), take.at(400));
  take.ax.setAttribute("win", "AXTitle", std::string("Another page"));
  take.runTo(750);
  ASSERT_TRUE(take.sampler->stop());
  const auto selections = take.rows(6, "selection.jsonl");
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections[0]["t_ms"], 400);
  EXPECT_EQ(selections[0]["text"], "More");
  EXPECT_EQ(selections[1]["t_ms"], 500) << "the navigation row's time";
  EXPECT_EQ(selections[1]["text"], "");
  const auto nav = take.navigationRows();
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav[1]["t_ms"], 500);
  EXPECT_EQ(nav[1]["title"], "Another page");
}

// Golden takes: every folder, each header as made at the start and as finished, every row file.
// TAL_UPDATE_GOLDEN=1 rewrites them instead (review the diff).
void expectTakeGolden(FocusTake& take, const std::map<std::string, std::string>& startHeaders,
                      const std::string& name) {
  const std::string base = std::string(TAL_TEST_SOURCE_DIR) + "/pointer/testdata/" + name + "/";
  std::map<std::string, std::string> files;
  std::string folders;
  for (const auto& layer : take.sampler->layerDirs()) {
    folders += layer + "\n";
    const std::string kind = layer.substr(std::string("layers/").size(), layer.find('.') - 7);
    files[kind + ".start.json"] = startHeaders.at(layer);
    for (const auto& f : std::filesystem::directory_iterator(take.dir.path() + "/" + layer)) {
      files[kind + "." + f.path().filename().string()] = readFile(f.path().string());
    }
  }
  files["folders.txt"] = folders;
  const bool update = std::getenv("TAL_UPDATE_GOLDEN") != nullptr;
  if (update) std::filesystem::create_directories(base);
  for (const auto& [file, text] : files) {
    if (update) testing::writeFile(base + file, text);
    EXPECT_EQ(text, readFile(base + file)) << name << "/" << file;
  }
}

std::map<std::string, std::string> startHeaders(FocusTake& take) {
  std::map<std::string, std::string> out;
  for (const auto& layer : take.sampler->layerDirs()) out[layer] = readFile(take.dir.path() + "/" + layer + "/layer.json");
  return out;
}

TEST(FocusLayers, GoldenWindowTake) {
  FocusTake take(kFormTree);
  take.start();
  const auto headers = startHeaders(take);
  take.runTo(300);
  take.pointer.moveTo({200, 122});  // over the field
  take.runTo(600);
  take.ax.setAttribute("field", "AXNumberOfCharacters", pax::Number{4});
  take.runTo(900);
  take.focusOn("text");
  take.sampler->axNotification(AXEventNote::focusChanged, take.ax.element("text"), take.at(900));
  take.pointer.moveTo({250, 250});  // over the text area
  take.runTo(1300);
  take.ax.setAttribute("ivb", "AXValue", pax::Number{0.6});
  take.ax.setAttribute("ihb", "AXValue", pax::Number{0.3});
  take.runTo(1600);
  take.pointer.moveTo({900, 900});
  take.runTo(2000);
  ASSERT_TRUE(take.sampler->stop());
  expectTakeGolden(take, headers, "focus-window-take");
}

TEST(FocusLayers, GoldenAreaTake) {
  FocusTake take(nullptr, CaptureTarget::Kind::area);
  ASSERT_TRUE(take.ax.addApplication(20, areaApp("a", 600, 100)));
  ASSERT_TRUE(take.ax.addApplication(30, areaApp("b", 100, 500)));
  take.windows = {WindowEntry{5, 20, "A", std::nullopt, 0, 1.0, {600, 100, 200, 200}, true},
                  WindowEntry{6, 30, "B", std::nullopt, 0, 1.0, {100, 500, 200, 200}, true}};
  take.ax.setFocusedApplication(20);
  take.start();
  const auto headers = startHeaders(take);
  take.pointer.moveTo({650, 210});  // over A's field
  take.runTo(600);
  take.ax.setAttribute("a-field", "AXNumberOfCharacters", pax::Number{9});
  take.runTo(900);
  take.ax.setFocusedApplication(30);
  take.pointer.moveTo({150, 610});  // over B's field
  take.runTo(1600);
  ASSERT_TRUE(take.sampler->stop());
  expectTakeGolden(take, headers, "focus-area-take");
}

// The coverage each finished header claims, for each kind of take: "W" for the whole-take span
// alone, else the gaps' reasons (with "@" and the bundle identifier of a per-application gap).
TEST(FocusLayers, FinishingClaimsTable) {
  struct Case {
    const char* name;
    CaptureTarget::Kind kind;
    bool trusted;
    std::map<std::string, std::string> claims;  // per layer kind
  };
  const std::string perm = "-|ax-permission-missing", none = "-|no-target-process";
  const std::string unresponsive = "W|ax-app-unresponsive@org.example.app20";
  const Case cases[] = {
      {"untrusted window", CaptureTarget::Kind::window, false,
       {{"pointer", "W|"}, {"ax-tree", perm}, {"keyframe-hints", "W|"}, {"ax-events", perm}, {"navigation", perm},
        {"edit-activity", perm}, {"selection", perm}, {"scroll", perm}, {"geometry", "W|"}}},
      {"trusted display", CaptureTarget::Kind::display, true,
       {{"pointer", "W|"}, {"ax-tree", none}, {"keyframe-hints", "W|"}, {"ax-events", none}, {"navigation", none},
        {"edit-activity", none}, {"selection", none}, {"scroll", none}, {"geometry", "W|"}}},
      {"window whose observer installed nothing", CaptureTarget::Kind::window, true,
       {{"pointer", "W|"}, {"ax-tree", "W|"}, {"keyframe-hints", "W|"}, {"ax-events", "-|ax-observer-not-installed"},
        {"navigation", "W|"}, {"edit-activity", "W|"}, {"selection", "W|"}, {"scroll", "W|"}, {"geometry", "W|"}}},
      {"area with an unresponsive application", CaptureTarget::Kind::area, true,
       {{"pointer", "W|"}, {"ax-tree", unresponsive}, {"keyframe-hints", "W|"}, {"ax-events", unresponsive},
        {"navigation", unresponsive}, {"edit-activity", unresponsive}, {"selection", unresponsive},
        {"scroll", unresponsive}, {"geometry", "W|"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusTake take(c.kind == CaptureTarget::Kind::window ? kFormTree : nullptr, c.kind, c.trusted);
    if (c.kind == CaptureTarget::Kind::display) {
      take.target.windowID.reset();
      take.target.pid = 0;
    }
    take.ax.failObserverCreate(kPid);
    if (c.kind == CaptureTarget::Kind::area) {
      ASSERT_TRUE(take.ax.addApplication(20, areaApp("a", 600, 100)));
      take.windows = {WindowEntry{5, 20, "A", std::nullopt, 0, 1.0, {600, 100, 200, 200}, true}};
      take.ax.setFocusedApplication(20);
    }
    // Over the target throughout: the pointer layer has no gap.
    if (c.kind == CaptureTarget::Kind::area) {
      take.pointer.moveTo({650, 210});
    } else {
      take.pointer.moveTo({200, 200});
    }
    take.start();
    take.runTo(300);
    if (c.kind == CaptureTarget::Kind::area) {
      take.ax.cannotComplete(20, take.scheduler.now(), take.scheduler.now() + 3'000 * static_cast<int64_t>(kMs));
    }
    take.runTo(4000);
    ASSERT_TRUE(take.sampler->stop());
    for (const auto& layer : take.sampler->layerDirs()) {
      const std::string kind = layer.substr(7, layer.find('.') - 7);
      const auto header = json::parse(readFile(take.dir.path() + "/" + layer + "/layer.json"));
      const auto& coverage = header["coverage"];
      std::string claim = coverage["spans"].empty() ? "-|" : "W|";
      if (!coverage["spans"].empty()) {
        EXPECT_EQ(coverage["spans"].size(), 1u) << kind;
        EXPECT_EQ(coverage["spans"][0]["end_utc"], "2026-01-01T00:00:04.000Z") << kind;
      }
      for (const auto& g : coverage["gaps"]) {
        if (claim.back() != '|') claim += ",";
        claim += g["reason"].get<std::string>();
        if (g.contains("bundle_id")) claim += "@" + g["bundle_id"].get<std::string>();
        if (coverage["spans"].empty()) {
          EXPECT_EQ(g["start_utc"], "2026-01-01T00:00:00.000Z") << kind;
          EXPECT_EQ(g["end_utc"], "2026-01-01T00:00:04.000Z") << kind;
        }
      }
      EXPECT_EQ(claim, c.claims.at(kind)) << kind;
    }
  }
}

TEST(FocusLayers, CensusAfterOnlyWhenThisTakeForcedTheLeverOn) {
  PointerAXSampler::Options options;
  options.census = true;
  FocusTake take(kFormTree);  // no manual-accessibility attribute: the lever stays absent
  take.sampler = PointerAXSampler::create(options, [&] {
    // Same services, census on.
    return PointerAXSampler::Services{.clock = take.scheduler.clock(),
                                      .work = *take.work,
                                      .grid = take.grid.get(),
                                      .mainQueue = *take.main,
                                      .pointer = take.pointer,
                                      .cursorName = nullptr,
                                      .windowList = [&take] { return take.windows; },
                                      .resolveGeometry = nullptr,
                                      .displayAsleep = nullptr,
                                      .bundleID = nullptr,
                                      .ownPID = kOwnPID,
                                      .accessibility = &take.ax,
                                      .layerID = nullptr,
                                      .owned = nullptr,
                                      .localizedName = nullptr};
  }());
  take.start();
  take.runTo(300);
  ASSERT_TRUE(take.sampler->stop());
  const auto stats = take.sampler->currentStats();
  ASSERT_TRUE(stats.censusBefore);
  EXPECT_EQ(stats.censusAfter, std::nullopt);
  EXPECT_EQ(stats.manualAccessibilityRestored, std::nullopt);
}

}  // namespace
}  // namespace tal::screen
