#include "screen/input/shortcut_recorder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/keyboard/sim_keyboard.h"
#include "platform/workspace/sim_workspace.h"
#include "screen/capture/test_dir.h"
#include "screen/layers/layer_kinds.h"

namespace tal::screen {
namespace {

using platform::keyboard::SimKeyboard;
using platform::keyboard::SimSecureInput;
using platform::keyboard::TableLayout;
using TargetGeometry::WindowEntry;
using testing::readFile;
using testing::TempDir;
using Json = nlohmann::json;

constexpr int32_t kOwnPID = 500;

CaptureTarget windowTarget(int32_t pid) {
  CaptureTarget t;
  t.kind = CaptureTarget::Kind::window;
  t.windowID = 77;
  t.pid = pid;
  t.app = "Editor";
  t.bundleID = "com.example.editor";
  t.title = "Notes";
  t.frame = {100, 100, 800, 600};
  return t;
}

CaptureTarget displayTarget() {
  CaptureTarget t;
  t.kind = CaptureTarget::Kind::display;
  t.displayID = 1;
  t.app = "Display";
  t.frame = {0, 0, 1280, 800};
  return t;
}

WindowEntry window(int32_t pid, Rect bounds, int64_t layer = 0, double alpha = 1.0) {
  WindowEntry w;
  w.windowID = static_cast<uint32_t>(pid * 10);
  w.pid = pid;
  w.bounds = bounds;
  w.layer = layer;
  w.alpha = alpha;
  w.onScreen = true;
  return w;
}

TEST(ShortcutScope, Table) {
  const std::set<std::string> excluded = {"com.example.hidden"};
  const CaptureTarget win = windowTarget(42);
  const CaptureTarget disp = displayTarget();
  CaptureTarget area = disp;
  area.kind = CaptureTarget::Kind::area;
  area.frame = {200, 200, 100, 100};
  const Rect inside{10, 10, 300, 300};
  struct Case {
    const char* what;
    std::optional<int32_t> pid;
    std::optional<std::string> bundle;
    const CaptureTarget& target;
    std::vector<WindowEntry> windows;
    bool want;
  };
  const Case cases[] = {
      {"no front application", std::nullopt, std::nullopt, win, {}, false},
      {"pid zero", 0, std::nullopt, win, {}, false},
      {"negative pid", -3, std::nullopt, disp, {window(-3, inside)}, false},
      {"own process", kOwnPID, std::nullopt, win, {}, false},
      {"own process over a display", kOwnPID, std::nullopt, disp, {window(kOwnPID, inside)}, false},
      {"excluded bundle on its own window", 42, "com.example.hidden", win, {}, false},
      {"excluded bundle over a display", 9, "com.example.hidden", disp, {window(9, inside)}, false},
      {"window target, its process", 42, "com.example.editor", win, {}, true},
      {"window target, its process, no bundle", 42, std::nullopt, win, {}, true},
      {"window target, another process", 7, std::nullopt, win, {window(7, {100, 100, 10, 10})}, false},
      {"display, overlapping window", 7, std::nullopt, disp, {window(7, inside)}, true},
      {"display, only another process's window", 7, std::nullopt, disp, {window(8, inside)}, false},
      {"display, no windows", 7, std::nullopt, disp, {}, false},
      {"display, layer 19", 7, std::nullopt, disp, {window(7, inside, 19)}, true},
      {"display, layer 20", 7, std::nullopt, disp, {window(7, inside, 20)}, false},
      {"display, negative layer", 7, std::nullopt, disp, {window(7, inside, -1)}, false},
      {"display, alpha 0.01", 7, std::nullopt, disp, {window(7, inside, 0, 0.01)}, false},
      {"display, alpha 0.02", 7, std::nullopt, disp, {window(7, inside, 0, 0.02)}, true},
      {"display, window off the frame", 7, std::nullopt, disp, {window(7, {2000, 0, 100, 100})}, false},
      {"area, window touching the right edge", 7, std::nullopt, area, {window(7, {300, 200, 50, 50})}, false},
      {"area, window touching the bottom edge", 7, std::nullopt, area, {window(7, {200, 300, 50, 50})}, false},
      {"area, window overlapping a corner", 7, std::nullopt, area, {window(7, {290, 290, 50, 50})}, true},
      {"area, the second window counts", 7, std::nullopt, area,
       {window(7, {0, 0, 10, 10}), window(7, {250, 250, 10, 10}, 25), window(7, {250, 250, 10, 10})}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortcutScope::accepts(c.pid, c.bundle, c.target, kOwnPID, excluded, c.windows), c.want) << c.what;
  }
}

TEST(ShortcutRows, KeyOrder) {
  EXPECT_EQ(ShortcutRows::row("2026-01-01T00:00:01.250Z", 1250, "\u2318A").compact(),
            "{\"t_utc\":\"2026-01-01T00:00:01.250Z\",\"t_ms\":1250,\"label\":\"\u2318A\"}");
}

class ShortcutRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = scheduler_.makeQueue(std::string(ShortcutRecorder::queueLabel));
    keyboard_.setLayout(TableLayout::us());
    workspace_.applications = {{42, "com.example.editor", "Editor", false},
                               {7, "com.example.other", "Other", false},
                               {9, "com.example.hidden", "Hidden", false},
                               {kOwnPID, std::nullopt, "lumetra", false}};
    workspace_.frontmostPid = 42;
  }

  std::shared_ptr<ShortcutRecorder> make(std::vector<std::string> excluded = {"com.example.hidden"}) {
    ShortcutRecorder::Services services{
        scheduler_.clock(), *queue_, keyboard_, workspace_, [this] { return windows_; }, kOwnPID,
        [](UtcTime) { return std::string("clyr_test"); }, nullptr,
    };
    return ShortcutRecorder::create("take_1", "cnv_unbound", std::nullopt, excluded, [this] { return listen_; },
                                    [this] { return secure_.enabled(); }, std::move(services));
  }

  ClockAnchor anchor() const {
    return {static_cast<uint64_t>(scheduler_.now()),
            UtcTime{static_cast<double>(const_cast<base::VirtualScheduler&>(scheduler_).clock().wallNanos()) / 1e9}};
  }

  void press(uint16_t keyCode, std::string mods = "", std::string text = "") {
    SimKeyboard::Press p;
    p.keyCode = keyCode;
    p.command = mods.find('c') != std::string::npos;
    p.control = mods.find('t') != std::string::npos;
    p.option = mods.find('o') != std::string::npos;
    p.shift = mods.find('s') != std::string::npos;
    p.isRepeat = mods.find('r') != std::string::npos;
    p.text = std::move(text);
    keyboard_.press(p);
    scheduler_.runReady();
  }

  std::vector<Json> rows(const std::string& dir) {
    std::vector<Json> out;
    std::istringstream in(readFile(dir + "/" + std::string(ShortcutRecorder::payload)));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> labels(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& r : rows(dir)) out.push_back(r["label"]);
    return out;
  }
  Json header(const std::string& dir) { return Json::parse(readFile(dir + "/layer.json")); }

  base::VirtualScheduler scheduler_;
  std::unique_ptr<base::VirtualQueue> queue_;
  SimKeyboard keyboard_;
  platform::workspace::SimWorkspace workspace_;
  std::vector<WindowEntry> windows_;
  SimSecureInput secure_;
  bool listen_ = true;
  TempDir dir_;
};

constexpr uint16_t kA = 0, k4 = 21, kReturn = 36, kQ = 12;

TEST_F(ShortcutRecorderTest, RecordsShortcutsOfTheTargetWindow) {
  auto rec = make();
  EXPECT_EQ(rec->name(), "shortcuts");
  const ClockAnchor a = anchor();
  scheduler_.clock().advance(10'000'000);
  ASSERT_TRUE(rec->start(windowTarget(42), dir_.path(), a));
  EXPECT_TRUE(rec->isListening());
  EXPECT_EQ(keyboard_.liveTaps(), 1);
  const std::string dir = *rec->layerDir();
  EXPECT_EQ(dir, dir_.path() + "/layers/shortcuts.clyr_test");

  scheduler_.clock().advance(1'240'000'000);
  press(kA, "c");                 // ⌘A at 1250 ms
  press(kA, "", "a");             // typed
  press(kA, "s", "A");            // typed
  press(k4, "cs");                // ⇧⌘4
  press(k4, "csr");               // its repeat
  press(kReturn);                 // ↩
  press(kA, "o", "\u00E5");       // ⌥ typing å
  workspace_.frontmostPid = 7;
  press(kA, "c");                 // another application has the keyboard
  workspace_.frontmostPid = kOwnPID;
  press(kA, "c");                 // this process
  workspace_.frontmostPid = std::nullopt;
  press(kA, "c");                 // nobody
  secure_.set(true);
  workspace_.frontmostPid = 42;
  press(kReturn);                 // secure input
  secure_.set(false);
  rec->targetDidChange(windowTarget(9), 0);
  scheduler_.runReady();
  workspace_.frontmostPid = 9;
  press(kA, "c");                 // excluded, even as the target
  rec->targetDidChange(windowTarget(7), 0);
  scheduler_.runReady();
  workspace_.frontmostPid = 42;
  press(kQ, "c");                 // the old target
  workspace_.frontmostPid = 7;
  press(kQ, "c");                 // the new one: ⌘Q
  keyboard_.setLayout(TableLayout::azerty());
  press(kQ, "c");                 // the layout changed: the same key is ⌘A

  ASSERT_TRUE(rec->stop());
  EXPECT_EQ(keyboard_.liveTaps(), 0);
  EXPECT_EQ(keyboard_.observerCount(), 0);
  EXPECT_EQ(labels(dir), (std::vector<std::string>{"\u2318A", "\u21E7\u2318" "4", "\u21A9", "\u2318Q", "\u2318" "A"}));
  const auto first = rows(dir).front();
  EXPECT_EQ(first["t_ms"], 1250);
  EXPECT_EQ(first["t_utc"], "2026-01-01T00:00:01.250Z");
  const std::string payload = readFile(dir + "/" + std::string(ShortcutRecorder::payload));
  EXPECT_EQ(payload.substr(0, payload.find('\n')),
            "{\"t_utc\":\"2026-01-01T00:00:01.250Z\",\"t_ms\":1250,\"label\":\"\u2318A\"}");

  const Json h = header(dir);
  EXPECT_EQ(h["kind"], "shortcuts");
  EXPECT_EQ(h["layer_id"], "clyr_test");
  EXPECT_EQ(h["conversation_id"], "cnv_unbound");
  EXPECT_EQ(h["label"], "Keyboard shortcuts \u2014 Editor \u00B7 Notes");
  EXPECT_EQ(h["retention_class"], "sacred");
  EXPECT_EQ(h["source_binding"]["platform"], "recording-capture");
  EXPECT_EQ(h["source_binding"]["boundary_ref"], "take_1");
  const Json& content = h["content"];
  std::vector<std::string> keys;
  for (auto it = content.begin(); it != content.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(content["kind"], "shortcuts");
  EXPECT_EQ(content["filter_note"], std::string(ShortcutRecorder::filterNote));
  EXPECT_EQ(content["label_order"], "\u2303\u2325\u21E7\u2318 then the key");
  EXPECT_EQ(content["refs"], Json::parse(LayerHeaders::refs("shortcuts.jsonl").compact()));
  EXPECT_EQ(content["target_initial"], Json::parse(LayerHeaders::targetInitial(windowTarget(42)).compact()));
  const std::string text = readFile(dir + "/layer.json");
  EXPECT_LT(text.find("\"refs\""), text.find("\"target_initial\""));
  EXPECT_LT(text.find("\"target_initial\""), text.find("\"filter_note\""));
  EXPECT_LT(text.find("\"filter_note\""), text.find("\"label_order\""));
  EXPECT_EQ(h["coverage"]["spans"].size(), 1u);
  EXPECT_EQ(h["coverage"]["spans"][0]["start_utc"], "2026-01-01T00:00:00.010Z");
  EXPECT_TRUE(h["coverage"]["gaps"].empty());
}

TEST_F(ShortcutRecorderTest, DisplayTargetCountsOverlappingWindowsOnly) {
  auto rec = make();
  ASSERT_TRUE(rec->start(displayTarget(), dir_.path(), anchor()));
  windows_ = {window(42, {1280, 0, 400, 400})};  // touches the display's right edge only
  press(kA, "c");
  windows_ = {window(42, {1200, 0, 400, 400})};
  press(k4, "cs");
  ASSERT_TRUE(rec->stop());
  EXPECT_EQ(labels(*rec->layerDir()), (std::vector<std::string>{"\u21E7\u2318" "4"}));
}

TEST_F(ShortcutRecorderTest, SecureInputGapsAtTwoSecondsOrMore) {
  auto rec = make();
  const ClockAnchor a = anchor();
  ASSERT_TRUE(rec->start(windowTarget(42), dir_.path(), a));
  scheduler_.runFor(1'000'000'000);
  secure_.set(true);  // about a second
  press(kA, "c");
  scheduler_.runFor(1'000'000'000);
  secure_.set(false);
  scheduler_.runFor(1'000'000'000);
  secure_.set(true);  // about three seconds
  scheduler_.runFor(1'500'000'000);
  press(kReturn);
  scheduler_.runFor(1'500'000'000);
  secure_.set(false);
  scheduler_.runFor(1'000'000'000);
  press(kA, "c");
  ASSERT_TRUE(rec->stop());
  const std::string dir = *rec->layerDir();
  EXPECT_EQ(labels(dir), (std::vector<std::string>{"\u2318A"}));
  const Json gaps = header(dir)["coverage"]["gaps"];
  ASSERT_EQ(gaps.size(), 1u) << gaps.dump();
  EXPECT_EQ(gaps[0]["reason"], "secure-input");
  // Polls every half second: on from the poll at 3.5 s to the first off at 6.5 s.
  EXPECT_EQ(gaps[0]["start_utc"], "2026-01-01T00:00:03.500Z");
  EXPECT_EQ(gaps[0]["end_utc"], "2026-01-01T00:00:06.500Z");
  EXPECT_FALSE(gaps[0].contains("bundle_id"));
  EXPECT_EQ(header(dir)["coverage"]["spans"].size(), 1u);
}

TEST_F(ShortcutRecorderTest, SecureInputStillOnAtStopBecomesAGap) {
  auto rec = make();
  ASSERT_TRUE(rec->start(windowTarget(42), dir_.path(), anchor()));
  secure_.set(true);
  scheduler_.runFor(2'600'000'000);
  ASSERT_TRUE(rec->stop());
  const Json gaps = header(*rec->layerDir())["coverage"]["gaps"];
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0]["start_utc"], "2026-01-01T00:00:00.000Z");  // the first poll runs at once
  EXPECT_EQ(gaps[0]["end_utc"], "2026-01-01T00:00:02.600Z");
}

TEST_F(ShortcutRecorderTest, WithoutListeningOrTapTheLayerSaysWhy) {
  struct Case {
    const char* what;
    bool listen;
    bool tapsAvailable;
    int64_t tapDelayNs;
    std::string reason;
  };
  const Case cases[] = {
      {"no Input Monitoring", false, true, 0, "input-monitoring-missing"},
      {"no tap", true, false, 0, "event-tap-unavailable"},
      {"a tap that comes up too late", true, true, 1'500'000'000, "event-tap-unavailable"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    listen_ = c.listen;
    keyboard_.setTapsAvailable(c.tapsAvailable);
    keyboard_.setTapDelayNs(c.tapDelayNs);
    auto rec = make();
    ASSERT_TRUE(rec->start(windowTarget(42), dir.path(), anchor())) << c.what;
    EXPECT_FALSE(rec->isListening()) << c.what;
    EXPECT_EQ(rec->outcome(), ShortcutRecorder::Outcome::unavailable(c.reason)) << c.what;
    if (!c.listen) {
      EXPECT_EQ(keyboard_.observerCount(), 0) << c.what;  // no layout, no tap
    }
    scheduler_.runFor(3'000'000'000);
    EXPECT_EQ(secure_.reads(), 0) << c.what;  // no secure-input poll
    ASSERT_TRUE(rec->stop()) << c.what;
    const std::string layerDir = *rec->layerDir();
    EXPECT_TRUE(rows(layerDir).empty()) << c.what;
    const Json cov = header(layerDir)["coverage"];
    EXPECT_TRUE(cov["spans"].empty()) << c.what;
    ASSERT_EQ(cov["gaps"].size(), 1u) << c.what;
    EXPECT_EQ(cov["gaps"][0]["reason"], c.reason) << c.what;
    EXPECT_EQ(cov["gaps"][0]["end_utc"], RFC3339::string(UtcTime{static_cast<double>(scheduler_.clock().wallNanos()) / 1e9}))
        << c.what;
  }
}

TEST_F(ShortcutRecorderTest, LayerThatCannotBeMadeFailsTheStart) {
  testing::writeFile(dir_ / "layers", "a file where the folder should be");
  auto rec = make();
  const auto started = rec->start(windowTarget(42), dir_.path(), anchor());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("Error Domain=POSIX"), std::string::npos) << started.error().text;
  EXPECT_EQ(keyboard_.liveTaps(), 0);
  EXPECT_EQ(rec->layerDir(), std::nullopt);
  EXPECT_TRUE(rec->stop());
}

TEST_F(ShortcutRecorderTest, StopWithoutStartWritesNothing) {
  auto rec = make();
  EXPECT_TRUE(rec->stop());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "layers"));
}

TEST_F(ShortcutRecorderTest, DestroyingAStartedRecorderEndsItsTap) {
  {
    auto rec = make();
    ASSERT_TRUE(rec->start(windowTarget(42), dir_.path(), anchor()));
    EXPECT_EQ(keyboard_.liveTaps(), 1);
    press(kA, "c");  // queued, not yet written when the recorder goes
  }
  EXPECT_EQ(keyboard_.liveTaps(), 0);
  EXPECT_EQ(keyboard_.observerCount(), 0);
  press(kA, "c");
  scheduler_.runFor(2'000'000'000);  // the row and the poll find no recorder
}

}  // namespace
}  // namespace tal::screen
