// The ax-events and selection layers of the pointer side channel, on virtual time over a simulated
// desktop: coalescing, secure fields, titles, and the selection rows that follow a selection change.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/accessibility/sim_accessibility.h"
#include "platform/pointer/sim_pointer.h"
#include "screen/capture/test_dir.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::screen {
namespace {

using json = nlohmann::ordered_json;
using platform::accessibility::SimAccessibility;
using testing::readFile;
using TargetGeometry::WindowEntry;

constexpr uint64_t kMs = 1'000'000;
constexpr int32_t kOwnPID = 66;
constexpr int32_t kPid = 10;

std::string secureFields() {
  std::string out;
  for (int i = 0; i < 17; ++i) {
    out += fmt::format(R"(,{{"id":"s{0}","AXRole":"AXTextField","AXSubrole":"AXSecureTextField","AXTitle":"PIN {0}",)"
                       R"("AXPosition":{{"x":{1},"y":360}},"AXSize":{{"w":10,"h":10}}}})",
                       i, 110 + 12 * i);
  }
  return out;
}

// A reader's window: labels, a long title, a text known only by its description, a text area,
// seventeen PIN fields, and a second window that is not the target.
std::string tree() {
  std::string doc(10'000, 'x');
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>('a' + i % 26);
  return fmt::format(R"({{"id":"app","AXRole":"AXApplication","AXTitle":"Reader","children":[
  {{"id":"win","AXRole":"AXWindow","AXTitle":"book.txt","AXPosition":{{"x":100,"y":100}},"AXSize":{{"w":400,"h":300}},
   "children":[
    {{"id":"grp","AXRole":"AXGroup","AXTitle":"Chapter","AXPosition":{{"x":100,"y":100}},"AXSize":{{"w":400,"h":200}},
     "children":[
      {{"id":"a","AXRole":"AXStaticText","AXTitle":"First","AXValue":"hello world",
       "AXSelectedTextRange":{{"location":0,"length":5}},"AXSelectedText":"hello",
       "AXBoundsForRange":{{"x":110,"y":110,"w":40,"h":12}},"AXPosition":{{"x":110,"y":110}},"AXSize":{{"w":200,"h":20}}}},
      {{"id":"b","AXRole":"AXStaticText","AXTitle":"{0}","AXValue":"other text",
       "AXSelectedTextRange":{{"location":0,"length":5}},"AXSelectedText":"other",
       "AXPosition":{{"x":110,"y":140}},"AXSize":{{"w":200,"h":20}}}},
      {{"id":"d","AXRole":"AXStaticText","AXDescription":"Only described","AXPosition":{{"x":110,"y":170}},
       "AXSize":{{"w":200,"h":20}}}},
      {{"id":"long","AXRole":"AXStaticText","AXValue":"{1}","AXSelectedTextRange":{{"location":0,"length":10000}},
       "AXBoundsForRange":{{"x":100,"y":200,"w":300,"h":90}},"AXPosition":{{"x":100,"y":200}},"AXSize":{{"w":300,"h":90}}}}]}},
    {{"id":"body","AXRole":"AXTextArea","AXTitle":"Notes","AXValue":"my private words",
     "AXSelectedTextRange":{{"location":0,"length":2}},"AXSelectedText":"my",
     "AXPosition":{{"x":110,"y":310}},"AXSize":{{"w":300,"h":40}}}}{2}]}},
  {{"id":"win2","AXRole":"AXWindow","AXTitle":"Other","AXPosition":{{"x":700,"y":100}},"AXSize":{{"w":200,"h":200}},
   "children":[{{"id":"far","AXRole":"AXButton","AXTitle":"Far","AXPosition":{{"x":710,"y":110}},
    "AXSize":{{"w":50,"h":20}}}}]}}]}})",
                     std::string(130, 'T'), doc, secureFields());
}

// One take on virtual time over a simulated reader application.
struct Take {
  explicit Take(CaptureTarget::Kind kind = CaptureTarget::Kind::window) {
    anchor.t0HostNs = static_cast<uint64_t>(scheduler.now());
    anchor.t0UTC = UtcTime{1'767'225'600.0};
    target.kind = kind;
    if (kind == CaptureTarget::Kind::window) {
      target.windowID = 4;
      target.pid = kPid;
      target.app = "Reader";
      target.title = "book.txt";
    }
    target.displayID = 1;
    target.frame = {100, 100, 400, 300};
    target.backingScale = 2;
    windows = {WindowEntry{1, kOwnPID, "Talvane", std::nullopt, 3, 1.0, {150, 150, 50, 50}, true},
               WindowEntry{4, kPid, "Reader", "book.txt", 0, 1.0, {100, 100, 400, 300}, true}};
    EXPECT_TRUE(ax.addApplication(kPid, tree()));
    sampler = PointerAXSampler::create(
        {}, {.clock = scheduler.clock(),
             .work = *work,
             .grid = grid.get(),
             .mainQueue = *main,
             .pointer = pointer,
             .cursorName = [] { return std::optional<std::string>("arrow"); },
             .windowList = [this] { return windows; },
             .resolveGeometry = [](const CaptureTarget& t, const Rect&) { return t; },
             .displayAsleep = [](uint32_t) { return false; },
             .bundleID = [](int32_t) { return std::optional<std::string>("org.example.reader"); },
             .ownPID = kOwnPID,
             .accessibility = &ax,
             .layerID = [this](UtcTime) { return fmt::format("clyr_00000000-0000-7000-8000-{:012}", ++ids); },
             .owned = nullptr,
             .localizedName = nullptr});
  }
  ~Take() {
    if (sampler) (void)sampler->stop();
  }
  void start() {
    pointer.moveTo({900, 900});
    ASSERT_TRUE(sampler->start(target, dir.path(), anchor));
  }
  // A notification at `ms` after t0, handled at once.
  void note(int ms, AXEventNote n, const char* id) {
    scheduler.runUntil(static_cast<int64_t>(anchor.t0HostNs + static_cast<uint64_t>(ms) * kMs));
    sampler->axNotification(n, ax.element(id), static_cast<uint64_t>(scheduler.now()));
    scheduler.runReady();
  }
  void runTo(int ms) { scheduler.runUntil(static_cast<int64_t>(anchor.t0HostNs + static_cast<uint64_t>(ms) * kMs)); }
  std::vector<json> rows(size_t layer, const char* payload) {
    std::vector<json> out;
    const auto text = readFile(dir.path() + "/" + sampler->layerDirs().at(layer) + "/" + payload);
    size_t from = 0;
    while (from < text.size()) {
      const size_t end = text.find('\n', from);
      out.push_back(json::parse(text.substr(from, end - from)));
      from = end + 1;
    }
    return out;
  }
  std::vector<json> events() { return rows(3, "ax-events.jsonl"); }
  std::vector<json> selections() { return rows(6, "selection.jsonl"); }
  std::vector<std::string> axRefs() {
    std::vector<std::string> out;
    for (const auto& r : rows(1, "ax.jsonl")) {
      if (r.contains("ax_ref") && r["ax_ref"].is_string()) out.push_back(r["ax_ref"]);
    }
    return out;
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

TEST(PointerAXSamplerEvents, ABurstOfValueChanges) {
  Take take;
  take.start();
  // Ten changes 20 ms apart, the last on another element.
  for (int i = 0; i < 10; ++i) take.note(1000 + 20 * i, AXEventNote::valueChanged, i == 9 ? "b" : "a");
  take.runTo(1300);
  // A burst whose flush has not run when the next change comes after the interval: the leading
  // row carries the pending count and the flush then finds nothing.
  take.note(2000, AXEventNote::valueChanged, "a");
  take.note(2100, AXEventNote::valueChanged, "a");
  take.note(2200, AXEventNote::valueChanged, "a");
  take.runTo(2240);
  take.sampler->axNotification(AXEventNote::valueChanged, take.ax.element("a"), take.anchor.t0HostNs + 2260 * kMs);
  take.scheduler.runReady();
  take.runTo(3000);
  // Layout changes still pending at stop.
  take.note(4000, AXEventNote::layoutChanged, "grp");
  take.note(4010, AXEventNote::layoutChanged, "grp");
  take.note(4020, AXEventNote::titleChanged, "d");
  take.note(4030, AXEventNote::titleChanged, "d");
  take.runTo(4050);
  ASSERT_TRUE(take.sampler->stop());

  const auto rows = take.events();
  std::vector<std::tuple<int64_t, std::string, std::string, int64_t>> got;
  for (const auto& r : rows) got.emplace_back(r["t_ms"], r["note"], r["title"].is_null() ? "" : r["title"], r["count"]);
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, std::string, std::string, int64_t>>{
                     {1000, "value-changed", "First", 1},
                     {1250, "value-changed", std::string(120, 'T'), 9},  // the last element's, cut to 120
                     {2000, "value-changed", "First", 1},
                     {2260, "value-changed", "First", 3},
                     {4000, "layout-changed", "Chapter", 1},
                     {4020, "title-changed", "Only described", 1},
                     {4050, "title-changed", "Only described", 1},  // drained at stop, in note order
                     {4050, "layout-changed", "Chapter", 1}}));
  EXPECT_EQ(rows[0]["role"], "AXStaticText");
  EXPECT_EQ(rows[0]["subrole"], nullptr);
  EXPECT_EQ(rows[0]["parent_title"], "Chapter");
  // Every reference resolves to a node row.
  const auto refs = take.axRefs();
  for (const auto& r : rows) EXPECT_NE(std::find(refs.begin(), refs.end(), r["ax_ref"].get<std::string>()), refs.end()) << r.dump();

  const auto stats = take.sampler->currentStats();
  int64_t counted = 0;
  for (const auto& r : rows) counted += r["count"].get<int64_t>();
  int64_t notified = 0;
  for (const auto& [_, n] : stats.axEventsNotifications) notified += n;
  EXPECT_EQ(counted, notified);
  EXPECT_EQ(stats.axEventsNotifications,
            (PointerAXStats::Counts{{"layout-changed", 2}, {"title-changed", 2}, {"value-changed", 14}}));
  EXPECT_EQ(stats.axEventsAbsorbed, 9 + 2 + 1 + 1);
  EXPECT_TRUE(stats.axEventsObserverInstalled);
  EXPECT_TRUE(stats.focusObserverInstalled);
  EXPECT_EQ(stats.axEventsInstalledNotes.size(), 8u);
}

TEST(PointerAXSamplerEvents, SecureFieldsKeepTheirTypingToThemselves) {
  Take take;
  take.start();
  take.note(1000, AXEventNote::valueChanged, "s0");
  EXPECT_TRUE(take.sampler->currentStats().axEventsDroppedSecure == 1);
  // Known now: value and selection changes are dropped before coalescing, one each; focus, title
  // and layout still give rows.
  take.note(1100, AXEventNote::valueChanged, "s0");
  take.note(1200, AXEventNote::selectionChanged, "s0");
  take.note(1300, AXEventNote::focusChanged, "s0");
  take.note(1400, AXEventNote::titleChanged, "s0");
  take.note(1500, AXEventNote::layoutChanged, "s0");
  auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.axEventsDroppedSecure, 3);
  std::vector<std::string> notes;
  for (const auto& r : take.rows(3, "ax-events.jsonl")) {
    notes.push_back(r["note"]);
    EXPECT_EQ(r["subrole"], "AXSecureTextField");
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"focus-changed", "title-changed", "layout-changed"}));
  EXPECT_TRUE(take.selections().empty());

  // Sixteen more PIN fields, 300 ms apart: the seventeenth pushes the first out.
  for (int i = 1; i < 17; ++i) take.note(2000 + 300 * i, AXEventNote::valueChanged, fmt::format("s{}", i).c_str());
  // s1 is still known: dropped before coalescing, so a change of "a" right after gives a row.
  take.note(8000, AXEventNote::valueChanged, "s1");
  take.note(8010, AXEventNote::valueChanged, "a");
  // s0 was forgotten: its change goes through the coalescer (and is dropped when written), so the
  // change of "a" after it waits for the interval.
  take.note(9000, AXEventNote::valueChanged, "s0");
  take.note(9010, AXEventNote::valueChanged, "a");
  stats = take.sampler->currentStats();
  EXPECT_EQ(stats.axEventsDroppedSecure, 3 + 16 + 1 + 1);
  EXPECT_EQ(stats.axEventsAbsorbed, 1);
  ASSERT_TRUE(take.sampler->stop());
  const auto rows = take.events();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3]["t_ms"], 8010);
  EXPECT_EQ(rows[4]["count"], 1) << "the absorbed change, written at stop";
  // Nothing typed anywhere.
  for (const auto& f : {take.rows(3, "ax-events.jsonl"), take.rows(1, "ax.jsonl")}) {
    for (const auto& r : f) EXPECT_EQ(r.dump().find("private"), std::string::npos);
  }
}

TEST(PointerAXSamplerEvents, LabelsOutsideTheRecordingAreNotWritten) {
  Take take;
  take.start();
  take.note(1000, AXEventNote::titleChanged, "far");
  take.note(1100, AXEventNote::focusChanged, "gone");
  ASSERT_TRUE(take.sampler->stop());
  const auto rows = take.events();
  ASSERT_EQ(rows.size(), 2u);
  // In another window: the role stays, labels and reference do not.
  EXPECT_EQ(rows[0]["role"], "AXButton");
  EXPECT_EQ(rows[0]["title"], nullptr);
  EXPECT_EQ(rows[0]["parent_title"], nullptr);
  EXPECT_EQ(rows[0]["ax_ref"], nullptr);
  // An element that cannot be read still gives a row.
  EXPECT_EQ(rows[1].dump(), json::parse(R"({"t_utc":")" + rows[1]["t_utc"].get<std::string>() +
                                        R"(","t_ms":1100,"note":"focus-changed","ax_ref":null,"role":null,)"
                                        R"("subrole":null,"title":null,"parent_title":null,"count":1})")
                                .dump());
}

TEST(PointerAXSamplerEvents, SelectionRowsFollowSelectionChanges) {
  Take take;
  take.start();
  take.note(1000, AXEventNote::selectionChanged, "a");
  // Another element's selection closes a's first, at the same time.
  take.note(1200, AXEventNote::selectionChanged, "b");
  // The same reading again writes nothing.
  take.note(1400, AXEventNote::selectionChanged, "b");
  // A caret closes b once.
  take.ax.setAttribute("b", "AXSelectedTextRange", platform::accessibility::Range{2, 0});
  take.note(1600, AXEventNote::selectionChanged, "b");
  take.note(1800, AXEventNote::selectionChanged, "b");
  // In the text area nothing is asked and nothing written.
  take.ax.clearLog();
  take.note(2000, AXEventNote::selectionChanged, "body");
  EXPECT_EQ(take.ax.asked("AXSelectedTextRange", "body"), 0u);
  EXPECT_EQ(take.ax.asked("AXSelectedText", "body"), 0u);
  // A long selection, left open at stop.
  take.note(2200, AXEventNote::selectionChanged, "long");
  ASSERT_TRUE(take.sampler->stop());

  const auto rows = take.selections();
  std::vector<std::tuple<int64_t, std::string, int64_t>> got;
  for (const auto& r : rows) got.emplace_back(r["t_ms"], r["text"].get<std::string>().substr(0, 8), r["length"]);
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, std::string, int64_t>>{
                     {1000, "hello", 5}, {1200, "", 0}, {1200, "other", 5}, {1600, "", 0}, {2200, "abcdefgh", 10000}}));
  EXPECT_EQ(rows[0]["frame"], json::parse(R"({"x":10,"y":10,"w":40,"h":12})"));
  EXPECT_EQ(rows[1]["frame"], nullptr);
  EXPECT_EQ(rows[1]["ax_ref"], rows[0]["ax_ref"]);
  EXPECT_EQ(rows[2]["frame"], nullptr) << "no bounds for b";
  EXPECT_EQ(rows[4]["text"].get<std::string>().size(), 500u);
  EXPECT_EQ(rows[4]["frame"], json::parse(R"({"x":0,"y":100,"w":300,"h":90})"));
  const auto refs = take.axRefs();
  for (const auto& r : rows) EXPECT_NE(std::find(refs.begin(), refs.end(), r["ax_ref"].get<std::string>()), refs.end()) << r.dump();
  // Every selection row came after its selection-changed row.
  const auto events = take.events();
  EXPECT_EQ(events.size(), 7u);
  for (const auto& e : events) EXPECT_EQ(e["note"], "selection-changed");
}

TEST(PointerAXSamplerEvents, SelectionsInAnArea) {
  Take take(CaptureTarget::Kind::area);
  take.windows.insert(take.windows.begin() + 1, WindowEntry{5, 20, "Other", std::nullopt, 0, 1.0, {130, 150, 20, 20}, true});
  take.start();
  // Inside the area and clear of every other window.
  take.note(1000, AXEventNote::selectionChanged, "a");
  // Reaching 2 points out of the area: no row, and a stays open.
  take.ax.setAttribute("b", "AXBoundsForRange", platform::accessibility::Rect{{300, 140}, {202, 20}});
  take.note(1200, AXEventNote::selectionChanged, "b");
  // Partly under another application's window: no row.
  take.ax.setAttribute("b", "AXBoundsForRange", platform::accessibility::Rect{{140, 140}, {30, 20}});
  take.note(1400, AXEventNote::selectionChanged, "b");
  // Within 1 point of the edge is inside.
  take.ax.setAttribute("b", "AXBoundsForRange", platform::accessibility::Rect{{300, 140}, {201, 20}});
  take.note(1600, AXEventNote::selectionChanged, "b");
  // A caret that only overlaps the area still closes.
  take.ax.setAttribute("b", "AXSelectedTextRange", platform::accessibility::Range{0, 0});
  take.ax.setAttribute("b", "AXPosition", platform::accessibility::Point{450, 140});
  take.note(1800, AXEventNote::selectionChanged, "b");
  ASSERT_TRUE(take.sampler->stop());
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const auto& r : take.selections()) got.emplace_back(r["t_ms"], r["length"]);
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{1000, 5}, {1600, 0}, {1600, 5}, {1800, 0}}));
}

TEST(PointerAXSamplerEvents, NotificationsArriveThroughTheObserver) {
  {
    Take take;
    take.start();
    take.runTo(500);
    take.ax.post(kPid, "AXFocusedUIElementChanged", "a");
    // Delivered on the observer's thread, then queued to the work queue.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (take.sampler->currentStats().axEventsNotifications.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      take.scheduler.runReady();
    }
    ASSERT_TRUE(take.sampler->stop());
    const auto rows = take.events();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["t_ms"], 500);
    EXPECT_EQ(rows[0]["title"], "First");
    EXPECT_EQ(take.ax.liveObservers(), 0);
    EXPECT_EQ(take.ax.registrations().size(), 16u);
  }
  {
    // No observer: the ax-events header says so.
    Take take;
    take.ax.failObserverCreate(kPid);
    take.start();
    take.runTo(500);
    ASSERT_TRUE(take.sampler->stop());
    EXPECT_FALSE(take.sampler->currentStats().axEventsObserverInstalled);
    const auto header = readFile(take.dir.path() + "/" + take.sampler->layerDirs().at(3) + "/layer.json");
    EXPECT_NE(header.find("ax-observer-not-installed"), std::string::npos) << header;
  }
}

}  // namespace
}  // namespace tal::screen
