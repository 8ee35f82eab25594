#include "screen/pointer/pointer_ax_sampler.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/main_queue.h"
#include "platform/accessibility/sim_accessibility.h"
#include "platform/display/x11_display_server.h"
#include "platform/pointer/sim_pointer.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "screen/capture/test_dir.h"
#include "screen/layers/layer_ids.h"

// Every flush to stable storage this program makes, counted by the file flushed, then passed on.
namespace {
std::mutex gSyncMu;
std::map<std::string, int> gSyncs;
}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec) {
    std::lock_guard lock(gSyncMu);
    ++gSyncs[path.string()];
  }
  return real(fd);
}

namespace tal::screen {
namespace {

namespace fs = std::filesystem;
using testing::linesWith;
using testing::readFile;
using testing::TempDir;
using TargetGeometry::WindowEntry;

constexpr uint64_t kMs = 1'000'000;
constexpr int32_t kOwnPID = 66;

std::string golden(const std::string& name) {
  return std::string(TAL_TEST_SOURCE_DIR) + "/pointer/testdata/untrusted-take/" + name;
}

// Compares with a golden file; TAL_UPDATE_GOLDEN=1 rewrites it instead (review the diff).
void expectGolden(const std::string& text, const std::string& name) {
  if (std::getenv("TAL_UPDATE_GOLDEN") != nullptr) testing::writeFile(golden(name), text);
  EXPECT_EQ(text, readFile(golden(name))) << name;
}

// One take on virtual time over a scripted pointer and window list.
struct Take {
  explicit Take(bool trusted = false, CaptureTarget::Kind kind = CaptureTarget::Kind::window,
                PointerAXSampler::Options options = {}) {
    anchor.t0HostNs = static_cast<uint64_t>(scheduler.now());
    anchor.t0UTC = UtcTime{1'767'225'600.0};
    target.kind = kind;
    if (kind == CaptureTarget::Kind::window) {
      target.windowID = 4;
      target.pid = 10;
      target.app = "Editor";
      target.bundleID = "org.example.editor";
      target.title = "notes.txt";
    }
    target.displayID = 1;
    target.frame = {100, 100, 400, 300};
    target.backingScale = 2;
    windows = {WindowEntry{1, kOwnPID, "Talvane", std::nullopt, 3, 1.0, {150, 150, 50, 50}, true},
               WindowEntry{4, 10, "Editor", "notes.txt", 0, 1.0, {100, 100, 400, 300}, true}};
    ax.setTrusted(trusted);
    sampler = PointerAXSampler::create(
        options,
        {.clock = scheduler.clock(),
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
         .displayAsleep = [this](uint32_t) { return asleep; },
         .bundleID = [this](int32_t pid) -> std::optional<std::string> {
           if (const auto it = bundles.find(pid); it != bundles.end()) return it->second;
           return std::nullopt;
         },
         .ownPID = kOwnPID,
         .accessibility = &ax,
         .layerID = [this](UtcTime) { return fmt::format("clyr_00000000-0000-7000-8000-{:012}", ++ids); },
         .owned = nullptr,
         .localizedName = nullptr});
  }
  ~Take() {
    if (sampler) (void)sampler->stop();
  }

  // Runs the grid up to and including tick k (t0 + k·100 ms).
  void runTo(int k) { scheduler.runUntil(static_cast<int64_t>(anchor.t0HostNs + static_cast<uint64_t>(k) * 100 * kMs)); }
  std::string layer(size_t i) { return dir.path() + "/" + sampler->layerDirs().at(i); }

  TempDir dir;
  base::VirtualScheduler scheduler;
  std::unique_ptr<base::VirtualQueue> work = scheduler.makeQueue("work");
  std::unique_ptr<base::VirtualQueue> grid = scheduler.makeQueue("grid");
  std::unique_ptr<base::VirtualQueue> main = scheduler.makeQueue("main");
  platform::pointer::SimPointer pointer;
  platform::accessibility::SimAccessibility ax{&scheduler.clock()};
  std::map<int32_t, std::string> bundles;
  std::vector<WindowEntry> windows;
  bool asleep = false;
  int ids = 0;
  ClockAnchor anchor;
  CaptureTarget target;
  std::shared_ptr<PointerAXSampler> sampler;
};

TEST(PointerAXSampler, UntrustedWindowTake) {
  Take take;
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  EXPECT_EQ(take.sampler->takeID(), LayerIDs::takeID(take.anchor));
  const std::vector<std::string> dirs = take.sampler->layerDirs();
  const std::vector<std::string> kinds = {"pointer",       "ax-tree",   "keyframe-hints", "ax-events", "navigation",
                                          "edit-activity", "selection", "scroll",         "geometry"};
  ASSERT_EQ(dirs.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(dirs[i], fmt::format("layers/{}.clyr_00000000-0000-7000-8000-{:012}", kinds[i], i + 1));
  }
  expectGolden(readFile(take.layer(0) + "/layer.json"), "pointer-layer-start.json");

  // Over the target, resting long enough for one dwell hint, the left button held for a while.
  take.pointer.moveTo({200, 200});
  take.runTo(3);
  take.pointer.setPressedButtons(1);
  take.runTo(4);
  take.pointer.setPressedButtons(0);
  take.runTo(16);
  // Under the recorder's own window, over the target.
  take.pointer.moveTo({160, 160});
  take.runTo(18);
  // Outside the target for 2.5 s: a gap.
  take.pointer.moveTo({600, 600});
  const auto m1 = take.sampler->mark(take.anchor.t0HostNs + 1'234'567'890);
  take.runTo(43);
  // The window leaves the screen, then comes back moved by a point.
  auto target = take.windows.back();
  take.windows.pop_back();
  take.runTo(45);
  target.bounds.x += 1;
  take.windows.push_back(target);
  take.pointer.moveTo({300, 250});
  take.runTo(47);
  const auto m2 = take.sampler->mark(take.anchor.t0HostNs - 1'500'000);
  const auto m3 = take.sampler->mark(take.anchor.t0HostNs + 4'700 * kMs);
  ASSERT_TRUE(m1 && m2 && m3);
  EXPECT_EQ(*m1, (PointerAXSampler::Mark{1, 1234, "2026-01-01T00:00:01.234Z"}));
  EXPECT_EQ(*m2, (PointerAXSampler::Mark{2, -1, "2025-12-31T23:59:59.998Z"}));
  EXPECT_EQ(m3->seq, 3);

  take.scheduler.clock().advance(50 * kMs);
  ASSERT_TRUE(take.sampler->stop());
  EXPECT_EQ(take.sampler->mark(take.anchor.t0HostNs), std::unexpected(PointerAXSampler::MarkRefusal::notRecording));

  expectGolden(readFile(take.layer(0) + "/pointer.jsonl"), "pointer.jsonl");
  expectGolden(readFile(take.layer(2) + "/keyframe-hints.jsonl"), "keyframe-hints.jsonl");
  expectGolden(readFile(take.layer(8) + "/geometry.jsonl"), "geometry.jsonl");
  expectGolden(readFile(take.layer(0) + "/layer.json"), "pointer-layer.json");
  expectGolden(readFile(take.layer(1) + "/layer.json"), "ax-tree-layer.json");
  expectGolden(readFile(take.layer(8) + "/layer.json"), "geometry-layer.json");
  // The other accessibility layers share the ax-tree layer's claim.
  const auto axClaim = readFile(take.layer(1) + "/layer.json");
  const auto claimOf = [](const std::string& header) {
    const auto from = header.find("\"coverage\"");
    return header.substr(from, header.find("\"content\"") - from);
  };
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(claimOf(readFile(take.layer(i) + "/layer.json")), claimOf(axClaim)) << kinds[i];

  const auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.samples, 48);
  EXPECT_EQ(stats.rows.at("pointer"), 48 + 1);  // every tick, and the move
  EXPECT_EQ(stats.gaps, 1);  // off screen for 0.2 s only: too short for a gap
  EXPECT_EQ(stats.hints, (PointerAXStats::Counts{{"dwell", 1}, {"mark", 3}}));
  EXPECT_EQ(stats.transitions, (PointerAXStats::Counts{{"move", 1}}));
  EXPECT_FALSE(stats.rows.contains("write_errors"));
  EXPECT_TRUE(stats.monitorInstalled);
}

TEST(PointerAXSampler, LifecycleEdges) {
  {
    Take take;
    EXPECT_TRUE(take.sampler->stop()) << "stop before start does nothing";
    EXPECT_EQ(take.sampler->mark(take.anchor.t0HostNs), std::unexpected(PointerAXSampler::MarkRefusal::notRecording));
    EXPECT_TRUE(take.sampler->layerDirs().empty());
    ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor)) << "start still works";
    const auto again = take.sampler->start(take.target, take.dir.path(), take.anchor);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, R"(Error Domain=PointerAXSampler Code=1 "start called twice")");
    EXPECT_TRUE(take.sampler->stop());
    EXPECT_TRUE(take.sampler->stop()) << "a second stop does nothing";
  }
  {
    // A layers path that is a file: the start fails, the sampler is stopped.
    Take take;
    testing::writeFile(take.dir / "layers", "not a folder");
    const auto started = take.sampler->start(take.target, take.dir.path(), take.anchor);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().text.find("Error Domain=POSIX"), std::string::npos) << started.error().text;
    const auto again = take.sampler->start(take.target, take.dir.path(), take.anchor);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, R"(Error Domain=PointerAXSampler Code=1 "start called twice")");
    EXPECT_TRUE(take.sampler->stop());
  }
  {
    // Equal anchors give equal take ids; a preset one is kept.
    Take a, b, c;
    c.sampler->setTakeID("take_preset");
    ASSERT_TRUE(a.sampler->start(a.target, a.dir.path(), a.anchor));
    ASSERT_TRUE(b.sampler->start(b.target, b.dir.path(), b.anchor));
    ASSERT_TRUE(c.sampler->start(c.target, c.dir.path(), c.anchor));
    EXPECT_EQ(a.sampler->takeID(), b.sampler->takeID());
    EXPECT_EQ(c.sampler->takeID(), "take_preset");
  }
}

// A mark whose row cannot be written (the file size limit stops it) is refused and leaves its
// number to the next mark.
// The row files of a take reach stable storage at the first tick 5 s after the start (the 50th at
// 100 ms), then every 5 s; not per row.
TEST(PointerAXSampler, RowFilesAreFlushedEveryFiftyTicks) {
  Take take(true);
  take.pointer.moveTo({200, 200});
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  std::vector<std::string> rowFiles;
  for (const auto& e : fs::recursive_directory_iterator(take.dir.path())) {
    if (e.path().extension() == ".jsonl") rowFiles.push_back(fs::canonical(e.path()).string());
  }
  ASSERT_EQ(rowFiles.size(), take.sampler->layerDirs().size());
  const auto flushes = [&] {
    std::lock_guard lock(gSyncMu);
    std::map<std::string, int> out;
    for (const auto& f : rowFiles) out[fs::path(f).filename().string()] = gSyncs[f];
    return out;
  };
  const auto all = [&](int n) {
    std::map<std::string, int> out;
    for (const auto& f : rowFiles) out[fs::path(f).filename().string()] = n;
    return out;
  };
  take.runTo(49);
  EXPECT_EQ(flushes(), all(0));
  take.runTo(50);
  EXPECT_EQ(flushes(), all(1));
  take.runTo(99);
  EXPECT_EQ(flushes(), all(1));
  take.runTo(100);
  EXPECT_EQ(flushes(), all(2));
}

TEST(PointerAXSampler, AFailedMarkLeavesItsNumber) {
  Take take;
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  ASSERT_TRUE(take.sampler->mark(take.anchor.t0HostNs));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In a child, so the limit and its signal stay there.
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const struct rlimit old = lim;
    lim.rlim_cur = 0;
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const auto refused = take.sampler->mark(take.anchor.t0HostNs + kMs);
    ::setrlimit(RLIMIT_FSIZE, &old);
    const auto next = take.sampler->mark(take.anchor.t0HostNs + 2 * kMs);
    const bool ok = refused == std::unexpected(PointerAXSampler::MarkRefusal::writeFailed) && next && next->seq == 2 &&
                    take.sampler->currentStats().rows.at("write_errors") == 1 &&
                    take.sampler->currentStats().hints.at("mark") == 2;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PointerAXSampler, BackloggedTicksSkipAccessibilityFromTheThird) {
  Take take;
  take.anchor.t0HostNs += 10'000 * kMs;  // no grid tick of its own while this runs
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  take.pointer.moveTo({200, 200});
  // The work queue is held: four ticks arrive before it runs any.
  for (int k = 0; k < 4; ++k) {
    take.sampler->enqueue({take.anchor.t0HostNs + static_cast<uint64_t>(k) * 100 * kMs, {200.0 + 10 * k, 200}, 0, {}});
  }
  take.scheduler.runReady();
  EXPECT_EQ(take.sampler->currentStats().skippedAXBacklog, 2);
  take.sampler->enqueue({take.anchor.t0HostNs + 400 * kMs, {250, 200}, 0, {}});
  take.scheduler.runReady();
  EXPECT_EQ(take.sampler->currentStats().skippedAXBacklog, 2) << "caught up";
}

TEST(PointerAXSampler, AFailedHeaderAtFinish) {
  Take take(true, CaptureTarget::Kind::display);
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  take.pointer.moveTo({200, 200});
  take.runTo(10);
  std::vector<std::string> firstHeaders;
  for (size_t i = 0; i < 9; ++i) firstHeaders.push_back(readFile(take.layer(i) + "/layer.json"));
  const std::string pointerRows = take.layer(0) + "/pointer.jsonl";
  const std::string geometryRows = take.layer(8) + "/geometry.jsonl";
  // The ax-tree header cannot be replaced: a folder with something in it stands at its name.
  fs::remove(take.layer(1) + "/layer.json");
  fs::create_directories(take.layer(1) + "/layer.json/keep");
  const auto stopped = take.sampler->stop();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().text.find("rename"), std::string::npos) << stopped.error().text;

  const auto pointerHeader = readFile(take.layer(0) + "/layer.json");
  EXPECT_NE(pointerHeader.find("\"coverage\""), std::string::npos);
  for (size_t i = 2; i < 9; ++i) EXPECT_EQ(readFile(take.layer(i) + "/layer.json"), firstHeaders[i]) << i;
  // Every payload was flushed and closed, the focus layers' too.
  const auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.rows.at("pointer"), 11);
  EXPECT_EQ(stats.rows.at("geometry"), 1);
  EXPECT_EQ(stats.bytes.at("pointer"), static_cast<int64_t>(readFile(pointerRows).size()));
  EXPECT_EQ(stats.bytes.at("geometry"), static_cast<int64_t>(readFile(geometryRows).size()));
  EXPECT_EQ(stats.rows.size(), 9u);
}

// Buttons become rows on the target, hints for presses, and counts elsewhere.
TEST(PointerAXSampler, ButtonRowsWithoutAccessibility) {
  using platform::pointer::Button;
  using platform::pointer::Phase;
  Take take;
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  const auto press = [&](int ms, double x, double y, Button b, Phase ph) {
    take.scheduler.runUntil(static_cast<int64_t>(take.anchor.t0HostNs + static_cast<uint64_t>(ms) * kMs));
    take.pointer.emit({take.anchor.t0HostNs + static_cast<uint64_t>(ms) * kMs, {x, y}, b, ph});
  };
  // Outside for 2.5 s first: an open gap that the first button row closes.
  take.pointer.moveTo({600, 600});
  take.runTo(25);
  press(2550, 200, 200, Button::left, Phase::down);
  press(2560, 210, 200, Button::left, Phase::up);
  press(2570, 200, 200, Button::right, Phase::down);
  press(2580, 600, 600, Button::right, Phase::up);  // dragged out: a hidden row
  press(2590, 600, 600, Button::left, Phase::down);  // outside: counted only
  press(2600, 600, 600, Button::left, Phase::up);
  press(2610, 160, 160, Button::other, Phase::down);  // on our own window over the target
  take.scheduler.runReady();
  take.sampler->stop();

  const auto rows = readFile(take.layer(0) + "/pointer.jsonl");
  const auto hints = readFile(take.layer(2) + "/keyframe-hints.jsonl");
  // Speeds are measured from the last grid sample, far outside; buttons do not move the kinematics.
  const std::vector<std::string> wanted = {
      R"({"t_utc":"2026-01-01T00:00:02.550Z","t_ms":2550,"x":100,"y":100,"screen":{"x":200,"y":200},"vis":true,"dwell_ms":0,"v":11314,"ax_ref":null,"btn":{"button":"left","phase":"down"},"cursor":"arrow"})",
      R"({"t_utc":"2026-01-01T00:00:02.560Z","t_ms":2560,"x":110,"y":100,"screen":{"x":210,"y":200},"vis":true,"dwell_ms":0,"v":9311,"ax_ref":null,"btn":{"button":"left","phase":"up"},"cursor":"arrow"})",
      R"({"t_utc":"2026-01-01T00:00:02.580Z","t_ms":2580,"vis":false,"ax_ref":null,"btn":{"button":"right","phase":"up"}})",
  };
  for (const auto& w : wanted) EXPECT_NE(rows.find(w + "\n"), std::string::npos) << w << "\n" << rows;
  EXPECT_NE(hints.find(R"("reason":"click","weight":1,"detail":{"ax_ref":null,"button":"left"})"), std::string::npos) << hints;
  EXPECT_NE(hints.find(R"("reason":"click","weight":1,"detail":{"ax_ref":null,"button":"right"})"), std::string::npos) << hints;
  const auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.buttonEvents, 7);
  EXPECT_EQ(stats.buttonRowsWritten, 4);
  EXPECT_EQ(stats.buttonEventsOutside, 3);
  EXPECT_EQ(stats.hints.at("click"), 2);
  EXPECT_EQ(stats.postClickScheduled, 0) << "nothing to snapshot without accessibility";
  // The gap that was open at 2.5 s ended at the press; the pointer is outside again afterwards,
  // but the take ends before that becomes a gap.
  EXPECT_EQ(stats.gaps, 1);
  const auto header = readFile(take.layer(0) + "/layer.json");
  EXPECT_NE(header.find("\"end_utc\": \"2026-01-01T00:00:02.550Z\""), std::string::npos) << header;
}

// The target's application: a window with a tool bar, a text entry and a password entry.
constexpr const char* kEditorTree = R"({"id":"app","AXRole":"AXApplication","AXTitle":"Editor",
  "AXFocusedUIElement":{"ref":"body"},"children":[
  {"id":"win","AXRole":"AXWindow","AXTitle":"notes.txt","AXPosition":{"x":100,"y":100},"AXSize":{"w":400,"h":300},
   "children":[
    {"id":"tb","AXRole":"AXToolbar","AXPosition":{"x":100,"y":100},"AXSize":{"w":400,"h":40},"children":[
      {"id":"save","AXRole":"AXButton","AXTitle":"Save","AXPosition":{"x":110,"y":105},"AXSize":{"w":60,"h":30}},
      {"id":"open","AXRole":"AXButton","AXTitle":"Open","AXPosition":{"x":180,"y":105},"AXSize":{"w":60,"h":30}}]},
    {"id":"body","AXRole":"AXTextArea","AXTitle":"Body","AXValue":"my private words","AXFocused":true,
     "AXPosition":{"x":110,"y":200},"AXSize":{"w":300,"h":100}},
    {"id":"pw","AXRole":"AXTextField","AXSubrole":"AXSecureTextField","AXTitle":"Password","AXValue":"hunter2",
     "AXPosition":{"x":110,"y":320},"AXSize":{"w":200,"h":24}}]}]})";

// Every "ax_ref" of a row file, in order (null ones left out).
std::vector<std::string> refsOf(const std::string& rows, const char* key = "ax_ref") {
  std::vector<std::string> out;
  size_t at = 0;
  const std::string needle = fmt::format("\"{}\":\"", key);
  while ((at = rows.find(needle, at)) != std::string::npos) {
    at += needle.size();
    out.push_back(rows.substr(at, rows.find('"', at) - at));
  }
  return out;
}

struct AXTake : Take {
  explicit AXTake(CaptureTarget::Kind kind = CaptureTarget::Kind::window, PointerAXSampler::Options options = {},
                  const char* tree = kEditorTree)
      : Take(true, kind, options) {
    EXPECT_TRUE(ax.addApplication(10, tree));
    bundles[10] = "org.example.editor";
  }
  void at(int ms, double x, double y) {
    pointer.moveTo({x, y});
    scheduler.runUntil(static_cast<int64_t>(anchor.t0HostNs + static_cast<uint64_t>(ms) * kMs));
  }
  void button(int ms, double x, double y, platform::pointer::Button b, platform::pointer::Phase ph) {
    at(ms, x, y);
    pointer.emit({anchor.t0HostNs + static_cast<uint64_t>(ms) * kMs, {x, y}, b, ph});
    scheduler.runReady();
  }
  std::string axRows() { return readFile(layer(1) + "/ax.jsonl"); }
  std::string pointerRows() { return readFile(layer(0) + "/pointer.jsonl"); }
  // Every node reference a pointer row or hint carries has its node row in the ax-tree layer.
  void expectEveryReferenceResolves() {
    const auto nodes = refsOf(axRows());
    const std::set<std::string> written(nodes.begin(), nodes.end());
    for (const auto& file : {pointerRows(), readFile(layer(2) + "/keyframe-hints.jsonl")}) {
      for (const auto& ref : refsOf(file)) EXPECT_TRUE(written.contains(ref)) << ref;
    }
  }
};

TEST(PointerAXSampler, WindowTakeWithAccessibility) {
  using platform::pointer::Button;
  using platform::pointer::Phase;
  AXTake take;
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  take.at(950, 120, 110);  // resting on Save for ten ticks
  auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.hitAttempts, 2) << "tested at 0 and 500 ms";
  EXPECT_EQ(stats.hitReused, 8);
  EXPECT_EQ(stats.hitOK, 2);
  take.at(1050, 200, 110);  // over Open: a hover snapshot before the row
  take.at(1150, 125, 325);  // over the password entry
  take.button(1300, 200, 110, Button::left, Phase::down);
  take.button(1400, 200, 110, Button::left, Phase::up);
  take.button(1700, 120, 110, Button::left, Phase::down);  // a second click 300 ms later
  take.button(1800, 120, 110, Button::left, Phase::up);
  take.button(2000, 120, 110, Button::right, Phase::down);
  take.button(2100, 120, 110, Button::right, Phase::up);
  take.at(5250, 120, 110);
  ASSERT_TRUE(take.sampler->stop());

  const auto ax = take.axRows();
  const auto headers = linesWith(ax, "\"reason\":");
  std::vector<std::string> reasons;
  for (const auto& h : headers) reasons.push_back(refsOf(h, "reason").at(0) + "@" + refsOf(h, "snapshot").at(0));
  // The first focus poll writes the focused body's chain for its edit-activity row. The Open
  // button needs no hover: the first snapshot wrote it as a sibling of Save. The password entry's
  // hover writes only the entry, under the window already written. The next interval snapshot
  // comes 5 s after the first, and no right click schedules a post-click.
  EXPECT_EQ(reasons, (std::vector<std::string>{"interval@axs_1", "hover@axs_2", "hover@axs_3", "click@axs_4",
                                               "click@axs_5", "click@axs_6", "post-click@axs_7", "interval@axs_8"}));
  EXPECT_NE(headers.at(1).find("\"t_ms\":250,"), std::string::npos) << headers.at(1);
  EXPECT_NE(headers.at(2).find("\"t_ms\":1100,"), std::string::npos) << headers.at(2);
  EXPECT_NE(headers.at(2).find("\"node_count\":1"), std::string::npos) << headers.at(2);
  // The post-click snapshot comes 600 ms after the second release, not after the first.
  EXPECT_NE(headers.at(6).find("\"t_ms\":2400,"), std::string::npos) << headers.at(6);
  EXPECT_NE(headers.at(7).find("\"t_ms\":5000,"), std::string::npos) << headers.at(7);
  EXPECT_EQ(ax.find("my private words"), std::string::npos);
  EXPECT_EQ(ax.find("hunter2"), std::string::npos);
  EXPECT_EQ(take.ax.asked("AXValue", "body"), 0u);
  EXPECT_EQ(take.ax.asked("AXValue", "pw"), 0u);
  take.expectEveryReferenceResolves();

  const auto rows = take.pointerRows();
  const auto openRows = linesWith(rows, "\"screen\":{\"x\":200,\"y\":110}");
  ASSERT_FALSE(openRows.empty());
  const auto hover = linesWith(ax, "\"title\":\"Open\"");
  ASSERT_FALSE(hover.empty());
  EXPECT_EQ(refsOf(openRows.front()), refsOf(hover.front()));
  const auto hints = readFile(take.layer(2) + "/keyframe-hints.jsonl");
  EXPECT_EQ(linesWith(hints, "\"reason\":\"click\"").size(), 3u);
  EXPECT_NE(hints.find(R"("detail":{"ax_ref":")" + refsOf(hover.front()).at(0) + R"(","button":"left"})"),
            std::string::npos)
      << hints;

  stats = take.sampler->currentStats();
  EXPECT_EQ(stats.snapshots, (PointerAXStats::Counts{{"click", 3}, {"hover", 2}, {"interval", 2}, {"post-click", 1}}));
  EXPECT_EQ(stats.postClickScheduled, 2);
  EXPECT_EQ(stats.secureRedacted, 1) << "the password entry's hover";
  EXPECT_EQ(stats.hitUnwritten, 0);
  EXPECT_EQ(stats.manualAccessibility, "absent");
  EXPECT_EQ(stats.manualAccessibilityRestored, std::nullopt);
  EXPECT_GT(stats.axCalls, 0);
  const auto axHeader = readFile(take.layer(1) + "/layer.json");
  EXPECT_EQ(axHeader.find("\"gaps\": [\n"), std::string::npos) << "no gaps: " << axHeader;
  // The notification observer installed: the ax-events layer claims what the ax-tree layer does.
  EXPECT_TRUE(stats.axEventsObserverInstalled);
  EXPECT_EQ(readFile(take.layer(3) + "/layer.json").find("ax-observer-not-installed"), std::string::npos);
}

TEST(PointerAXSampler, TrustedTakeLifecycle) {
  {
    // An untitled window takes the title its accessibility window gives; the census runs before
    // the lever, and a lever forced on is given back at the end.
    PointerAXSampler::Options options;
    options.census = true;
    std::string tree = kEditorTree;
    tree.replace(tree.find(R"("AXTitle":"Editor")"), std::string_view(R"("AXTitle":"Editor")").size(),
                 R"("AXTitle":"Editor","AXManualAccessibility":false)");
    AXTake take(CaptureTarget::Kind::window, options, tree.c_str());
    take.target.title.clear();
    ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
    EXPECT_EQ(take.ax.attributeOf("app", "AXManualAccessibility"), platform::accessibility::Value(true));
    take.at(200, 120, 110);
    ASSERT_TRUE(take.sampler->stop());
    const auto header = readFile(take.layer(0) + "/layer.json");
    EXPECT_NE(header.find("\"label\": \"Pointer \u2014 Editor \u00b7 notes.txt\""), std::string::npos) << header;
    EXPECT_NE(header.find("\"title\": \"notes.txt\""), std::string::npos);
    EXPECT_NE(readFile(take.layer(1) + "/layer.json").find("\"manual_accessibility\": \"forced-on\""),
              std::string::npos);
    const auto stats = take.sampler->currentStats();
    EXPECT_EQ(stats.manualAccessibility, "forced-on");
    EXPECT_EQ(stats.manualAccessibilityRestored, true);
    EXPECT_EQ(take.ax.attributeOf("app", "AXManualAccessibility"), platform::accessibility::Value(false));
    ASSERT_TRUE(stats.censusBefore);
    EXPECT_EQ(stats.censusBefore->at("nodes"), 6);  // the window and everything in it
    ASSERT_TRUE(stats.censusAfter);
    EXPECT_EQ(stats.censusAfter->at("capped"), 0);
  }
  {
    // A failed set-up gives the lever back.
    std::string tree = kEditorTree;
    tree.replace(tree.find(R"("AXTitle":"Editor")"), std::string_view(R"("AXTitle":"Editor")").size(),
                 R"("AXTitle":"Editor","AXManualAccessibility":false)");
    AXTake take(CaptureTarget::Kind::window, {}, tree.c_str());
    testing::writeFile(take.dir / "layers", "not a folder");
    ASSERT_FALSE(take.sampler->start(take.target, take.dir.path(), take.anchor));
    EXPECT_EQ(take.ax.setCount("app", "AXManualAccessibility"), 2);
    EXPECT_EQ(take.ax.attributeOf("app", "AXManualAccessibility"), platform::accessibility::Value(false));
  }
}

// While the application does not answer, hits are unavailable, rows carry no reference, and the
// ax-tree layer claims the stretch as a gap.
TEST(PointerAXSampler, AnUnresponsiveApplication) {
  AXTake take;
  // Every request costs a millisecond: the set-up's one request makes the first tick the one at
  // 100 ms, whose hit test takes four requests. The application stops answering right after them:
  // the interval snapshot's first request times out, its walk stops after the window row, the hit
  // is never written, and no hover can be taken while the breaker is open.
  take.ax.setLatencyNs(static_cast<int64_t>(kMs));
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  const auto t0 = static_cast<int64_t>(take.anchor.t0HostNs);
  take.ax.cannotComplete(10, t0 + 105 * static_cast<int64_t>(kMs), t0 + 3'000 * static_cast<int64_t>(kMs));
  take.at(2950, 120, 110);
  const auto during = take.sampler->currentStats();
  take.at(5950, 120, 110);
  ASSERT_TRUE(take.sampler->stop());
  EXPECT_GE(during.hitUnwritten, 1);
  EXPECT_GE(during.hitUnavailable, 1);
  EXPECT_EQ(during.snapshots, (PointerAXStats::Counts{{"interval", 1}}));
  const auto rows = take.pointerRows();
  const auto first = linesWith(rows, "\"vis\":true").at(0);
  EXPECT_NE(first.find("\"t_ms\":100,"), std::string::npos) << first;
  EXPECT_NE(first.find("\"ax_ref\":null"), std::string::npos) << first;
  EXPECT_FALSE(refsOf(linesWith(rows, "\"t_ms\":5900,").at(0)).empty()) << "answering again";
  take.expectEveryReferenceResolves();
  EXPECT_NE(readFile(take.layer(1) + "/layer.json").find("\"reason\": \"ax-unresponsive\""), std::string::npos);
}

// A snapshot whose rows cannot be written leaves its references unwritten: the next row over the
// same element writes them again through a hover snapshot.
TEST(PointerAXSampler, AFailedSnapshotAppendIsWrittenAgain) {
  AXTake take;
  // The child is forked from this thread alone: no notification thread may hold a lock then.
  take.ax.failObserverCreate(10);
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const struct rlimit old = lim;
    lim.rlim_cur = 0;
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    take.at(0, 120, 110);
    ::setrlimit(RLIMIT_FSIZE, &old);
    take.at(100, 120, 110);
    (void)take.sampler->stop();
    const auto stats = take.sampler->currentStats();
    const auto ax = take.axRows();
    // The interval snapshot and the hover right after it are lost; the next tick's hover writes.
    const bool ok = stats.rows.at("ax_write_errors") == 2 && stats.snapshots.at("interval") == 1 &&
                    stats.snapshots.at("hover") == 2 && linesWith(ax, "\"reason\":\"hover\"").size() == 1 &&
                    linesWith(ax, "\"title\":\"Save\"").size() == 1 && stats.hitUnwritten == 1;
    if (!ok) std::fprintf(stderr, "%s\n%s\n", ax.c_str(), stats.json().pretty().c_str());
    take.expectEveryReferenceResolves();
    ::_exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::string smallApp(const std::string& name, int x, int y, const char* extra = "") {
  return fmt::format(R"({{"id":"{0}","AXRole":"AXApplication"{3},"children":[
    {{"id":"{0}-win","AXRole":"AXWindow","AXTitle":"{0}","AXPosition":{{"x":{1},"y":{2}}},"AXSize":{{"w":200,"h":200}},
     "children":[{{"id":"{0}-btn","AXRole":"AXButton","AXTitle":"Go","AXPosition":{{"x":{1},"y":{2}}},
                   "AXSize":{{"w":100,"h":100}}}}]}}]}})",
                     name, x, y, extra);
}

TEST(PointerAXSampler, AreaTakeWithAccessibility) {
  AXTake take(CaptureTarget::Kind::area);
  take.target.frame = {0, 0, 1000, 800};
  ASSERT_TRUE(take.ax.addApplication(20, smallApp("b", 600, 100)));
  ASSERT_TRUE(take.ax.addApplication(30, smallApp("c", 600, 400, R"(,"AXManualAccessibility":false)")));
  take.bundles[20] = "org.example.b";
  take.windows.push_back({5, 20, "B", std::nullopt, 0, 1.0, {600, 100, 200, 200}, true});
  take.windows.push_back({6, 30, "C", std::nullopt, 0, 1.0, {600, 400, 200, 200}, true});
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  take.at(450, 900, 50);  // over no application: no hit, no interval snapshot
  EXPECT_FALSE(take.sampler->currentStats().snapshots.contains("interval"));
  take.at(550, 650, 150);  // B
  take.at(650, 650, 450);  // C
  take.at(750, 120, 110);  // the editor's Save button
  // B stops answering for 3 s: a gap of its own, with its bundle identifier.
  const auto now = take.scheduler.now();
  take.ax.cannotComplete(20, now, now + 3'000 * static_cast<int64_t>(kMs));
  take.at(850, 650, 150);
  take.at(6000, 120, 110);
  ASSERT_TRUE(take.sampler->stop());
  const auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.manualAccessibility, "per-app absent=2,forced-on=1");
  EXPECT_EQ(stats.manualAccessibilityRestored, true);
  EXPECT_EQ(take.ax.attributeOf("c", "AXManualAccessibility"), platform::accessibility::Value(false));
  EXPECT_EQ(stats.snapshots.at("interval"), 2) << "the first hit's, then 5 s later";
  const auto header = readFile(take.layer(1) + "/layer.json");
  EXPECT_NE(header.find("\"reason\": \"ax-app-unresponsive\""), std::string::npos) << header;
  EXPECT_NE(header.find("\"bundle_id\": \"org.example.b\""), std::string::npos) << header;
  take.expectEveryReferenceResolves();
  // Nothing of our own process is ever asked.
  for (const auto& r : take.ax.log()) EXPECT_NE(r.element, "<app 66>");

  // With no application met, no lever at all.
  AXTake empty(CaptureTarget::Kind::area);
  empty.ax.setFocusedApplication(0);
  ASSERT_TRUE(empty.sampler->start(empty.target, empty.dir.path(), empty.anchor));
  empty.at(300, 900, 390);
  ASSERT_TRUE(empty.sampler->stop());
  EXPECT_EQ(empty.sampler->currentStats().manualAccessibility, "per-app ");
  EXPECT_EQ(empty.sampler->currentStats().manualAccessibilityRestored, std::nullopt);
}

TEST(PointerAXSampler, TicksThatTakeNoHit) {
  AXTake take;
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  // Resting under our own window over the target for 3 s: marked rows, no reference, no hit
  // request, no dwell hint.
  take.ax.clearLog();
  take.at(2950, 160, 160);
  EXPECT_EQ(take.ax.asked("<element-at>"), 0u);
  auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.occludedSamples, 30);
  EXPECT_EQ(stats.hitAttempts, 0);
  EXPECT_FALSE(stats.hints.contains("dwell"));
  const auto rows = take.pointerRows();
  EXPECT_EQ(linesWith(rows, R"("ax_ref":null,"btn":null,"cursor":"arrow","occluded_by":"talvane")").size(), 30u);
  // Nothing hit on a window target: the interval snapshot anchors on the focused element.
  const auto ax = take.axRows();
  EXPECT_NE(linesWith(ax, "\"reason\":\"interval\"").at(0).find("\"t_ms\":0,"), std::string::npos);
  EXPECT_NE(linesWith(ax, "\"depth\":1,").at(0).find("\"title\":\"Body\""), std::string::npos) << ax;

  // Backlogged ticks: rows with null references and no interval snapshot, even when one is due.
  take.pointer.moveTo({120, 110});
  for (int k = 0; k < 4; ++k) {
    take.sampler->enqueue({take.anchor.t0HostNs + (6'000 + 10 * static_cast<uint64_t>(k)) * kMs, {120, 110}, 0, {}});
  }
  take.scheduler.runReady();
  stats = take.sampler->currentStats();
  EXPECT_EQ(stats.skippedAXBacklog, 2);
  EXPECT_EQ(stats.snapshots.at("interval"), 2) << "the first two ticks keep their work";
  ASSERT_TRUE(take.sampler->stop());
  const auto last = linesWith(take.pointerRows(), "\"t_ms\":6030,");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("\"ax_ref\":null"), std::string::npos);
}

TEST(PointerAXSampler, LabelsAndSnapshotters) {
  AXNodeInfo inside;
  inside.role = "AXButton";
  inside.position = Point{20, 20};
  inside.size = platform::accessibility::Size{50, 20};
  AXNodeInfo outside = inside;
  outside.position = Point{2000, 20};
  {
    AXTake take;
    ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
    take.work->sync([&] {
      EXPECT_FALSE(take.sampler->labelsAllowed(inside, false, 10, nullptr));
      EXPECT_TRUE(take.sampler->labelsAllowed(outside, true, 10, nullptr));
      EXPECT_NE(take.sampler->snapshotterFor(take.ax.element("save")), nullptr);
      EXPECT_NE(take.sampler->focusSnapshotter(), nullptr);
    });
  }
  {
    AXTake take(CaptureTarget::Kind::area);
    take.target.frame = {0, 0, 400, 300};
    ASSERT_TRUE(take.ax.addApplication(kOwnPID, smallApp("own", 0, 0)));
    ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
    take.work->sync([&] {
      EXPECT_TRUE(take.sampler->labelsAllowed(inside, false, 10, nullptr));
      EXPECT_FALSE(take.sampler->labelsAllowed(outside, true, 10, nullptr));
      EXPECT_NE(take.sampler->snapshotterFor(take.ax.element("save")), nullptr);
      EXPECT_EQ(take.sampler->snapshotterFor(take.ax.element("own-btn")), nullptr);
      EXPECT_EQ(take.sampler->focusSnapshotter(), nullptr);
    });
  }
}

// Where a post-click snapshot anchors once the pointer has left the target: the focused element,
// else the target window, else nowhere.
TEST(PointerAXSampler, PostClickAnchors) {
  using platform::pointer::Button;
  using platform::pointer::Phase;
  std::string noFocus = kEditorTree;
  noFocus.erase(noFocus.find(R"("AXFocusedUIElement":{"ref":"body"},)"),
                std::string_view(R"("AXFocusedUIElement":{"ref":"body"},)").size());
  std::string elsewhere = noFocus;
  const std::string_view at = R"("AXPosition":{"x":100,"y":100},"AXSize":{"w":400)";
  elsewhere.replace(elsewhere.find(at), at.size(), R"("AXPosition":{"x":700,"y":100},"AXSize":{"w":400)");
  struct Case {
    const char* name;
    std::string tree;
    const char* anchorTitle;  // of the post-click snapshot's hit; nothing: no anchor
  };
  const Case cases[] = {
      {"the focused element", kEditorTree, "Body"},
      {"the window", noFocus, "notes.txt"},
      {"nothing", elsewhere, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AXTake take(CaptureTarget::Kind::window, {}, c.tree.c_str());
    ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
    take.button(300, 120, 110, Button::left, Phase::down);
    take.button(400, 600, 600, Button::left, Phase::up);  // released outside: a hidden row
    take.at(1100, 600, 600);
    ASSERT_TRUE(take.sampler->stop());
    const auto stats = take.sampler->currentStats();
    EXPECT_EQ(stats.postClickScheduled, 1);
    EXPECT_EQ(linesWith(take.pointerRows(), R"("vis":false,"ax_ref":null,"btn":{"button":"left","phase":"up"})").size(),
              1u);
    const auto ax = take.axRows();
    const auto post = linesWith(ax, R"("reason":"post-click")");
    if (c.anchorTitle == nullptr) {
      EXPECT_TRUE(post.empty());
      EXPECT_EQ(stats.postClickNoAnchor, 1);
      continue;
    }
    ASSERT_EQ(post.size(), 1u) << ax;
    EXPECT_NE(post[0].find("\"t_ms\":1000,"), std::string::npos) << post[0];
    const auto hit = refsOf(post[0], "hit").at(0);
    const auto node = linesWith(ax, "\"ax_ref\":\"" + hit + "\"");
    ASSERT_FALSE(node.empty());
    EXPECT_NE(node.back().find(std::string("\"title\":\"") + c.anchorTitle + "\""), std::string::npos) << node.back();
  }
  // A post-click due after the take ended does nothing.
  AXTake take;
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  take.button(300, 120, 110, Button::left, Phase::down);
  take.button(400, 120, 110, Button::left, Phase::up);
  ASSERT_TRUE(take.sampler->stop());
  take.scheduler.runUntil(static_cast<int64_t>(take.anchor.t0HostNs + 2'000 * kMs));
  EXPECT_FALSE(take.sampler->currentStats().snapshots.contains("post-click"));
  EXPECT_EQ(take.sampler->currentStats().postClickNoAnchor, 0);
}

// Nothing hit, nothing focused, no window found: no snapshot, but the next look comes only one
// interval later.
TEST(PointerAXSampler, AnIntervalWithoutAnchorStillRestarts) {
  std::string tree = kEditorTree;
  const std::string_view focus = R"("AXFocusedUIElement":{"ref":"body"},)";
  tree.erase(tree.find(focus), focus.size());
  const std::string_view at = R"("AXPosition":{"x":100,"y":100},"AXSize":{"w":400)";
  tree.replace(tree.find(at), at.size(), R"("AXPosition":{"x":700,"y":100},"AXSize":{"w":400)");
  AXTake take(CaptureTarget::Kind::window, {}, tree.c_str());
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  take.ax.clearLog();
  // Besides the interval's one look each 5 s, the focus poll asks for the focused element four
  // times a second and, finding no window, searches for it once a second.
  take.at(4950, 600, 600);
  EXPECT_EQ(take.ax.asked("AXFocusedUIElement"), 1u + 19);
  EXPECT_EQ(take.ax.asked("AXWindows"), 1u + 5);
  take.at(5050, 600, 600);
  EXPECT_EQ(take.ax.asked("AXFocusedUIElement"), 2u + 20);
  ASSERT_TRUE(take.sampler->stop());
  EXPECT_TRUE(take.sampler->currentStats().snapshots.empty());
  EXPECT_TRUE(take.axRows().empty());
}

// Every accessibility request costs half a second while the grid goes on handing in ticks: the
// ticks that find two or more ahead of them skip their accessibility work, and every grid instant
// still gets its row.
TEST(PointerAXSampler, SlowAccessibilityLosesNoRow) {
  AXTake take;
  take.anchor.t0HostNs += 10'000 * kMs;  // no grid tick of its own while this runs
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  take.ax.setLatencyNs(500 * static_cast<int64_t>(kMs));
  for (int k = 0; k < 20; ++k) {
    const double x = 120 + 2 * k;  // moving: no reuse
    take.sampler->enqueue({take.anchor.t0HostNs + static_cast<uint64_t>(k) * 100 * kMs, {x, 110}, 0, {}});
  }
  take.scheduler.runReady();
  ASSERT_TRUE(take.sampler->stop());
  const auto stats = take.sampler->currentStats();
  EXPECT_EQ(stats.samples, 20);
  EXPECT_EQ(stats.skippedAXBacklog, 18);
  EXPECT_EQ(stats.hitAttempts, 2);
  const auto rows = linesWith(take.pointerRows(), "\"vis\":true");
  ASSERT_EQ(rows.size(), 20u);
  for (int k = 0; k < 20; ++k) {
    EXPECT_NE(rows[static_cast<size_t>(k)].find(fmt::format("\"t_ms\":{},", 100 * k)), std::string::npos)
        << rows[static_cast<size_t>(k)];
  }
  take.expectEveryReferenceResolves();
}

TEST(PointerAXSampler, TrustedDisplayTakeHasNoTargetProcess) {
  Take take(true, CaptureTarget::Kind::display);
  ASSERT_TRUE(take.sampler->start(take.target, take.dir.path(), take.anchor));
  take.runTo(2);
  ASSERT_TRUE(take.sampler->stop());
  EXPECT_NE(readFile(take.layer(1) + "/layer.json").find("\"no-target-process\""), std::string::npos);
  EXPECT_EQ(readFile(take.layer(1) + "/layer.json").find("ax-permission-missing"), std::string::npos);
}

}  // namespace
}  // namespace tal::screen

namespace tal::screen {
namespace {

TEST(PointerAXSampler, DefaultChannels) {
  const auto a = makeDefaultSideChannels();
  const auto b = makeDefaultSideChannels();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0]->name(), "pointer-ax");
  EXPECT_NE(a[0], b[0]);
}

// Counts the rows of every payload of a take with an independent JSON reader; prints
// "<kind> <rows>" per layer, in the order of the folders given.
std::string countRowsWithPython(const std::string& root, const std::vector<std::string>& dirs) {
  std::string script =
      "import json,os,sys\n"
      "root=sys.argv[1]\n"
      "for d in sys.argv[2:]:\n"
      "  h=json.load(open(os.path.join(root,d,'layer.json')))\n"
      "  p=os.path.join(root,d,h['content']['refs'][0]['path'])\n"
      "  rows=[json.loads(l) for l in open(p)]\n"
      "  print(h['kind'],len(rows))\n";
  std::string cmd = "python3 -c \"$TAL_SCRIPT\" '" + root + "'";
  for (const auto& d : dirs) cmd += " '" + d + "'";
  ::setenv("TAL_SCRIPT", script.c_str(), 1);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

TEST(PointerAXSamplerX11, AreaTakeUnderXvfb) {
  std::string why;
  const auto session = platform::workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  base::MainQueue main("test-main");
  platform::accessibility::SimAccessibility untrusted;
  untrusted.setTrusted(false);
  auto sampler = PointerAXSampler::createLive({}, main, untrusted, session->display().c_str());
  CaptureTarget area;
  area.kind = CaptureTarget::Kind::area;
  area.frame = {0, 0, 400, 300};
  area.displayID = platform::display::X11DisplayServer::open(session->display().c_str())->mainDisplayID();
  ClockAnchor anchor;
  anchor.t0HostNs = static_cast<uint64_t>(base::SystemClock::instance().monotonicNanos());
  anchor.t0UTC = UtcTime{static_cast<double>(base::SystemClock::instance().wallNanos()) / 1e9};
  TempDir dir;
  session->movePointer(100, 100);
  ASSERT_TRUE(sampler->start(area, dir.path(), anchor));
  const auto dirs = sampler->layerDirs();
  const auto pointerRows = [&] { return readFile(dir.path() + "/" + dirs[0] + "/pointer.jsonl"); };
  // Runs the main queue until `sign` holds; a loaded machine samples late, so each move waits for
  // the rows it leads to.
  const auto pumpUntil = [&](const std::function<bool()>& sign) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sign()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      main.waitAndRun(20);
    }
    return true;
  };
  const auto msOf = [](const std::string& row) { return std::stoll(row.substr(row.find("\"t_ms\":") + 7)); };
  ASSERT_TRUE(pumpUntil([&] {
    return sampler->currentStats().monitorInstalled &&
           !linesWith(pointerRows(), "\"screen\":{\"x\":100,\"y\":100},\"vis\":true").empty();
  })) << pointerRows();
  session->movePointer(700, 500);
  // Outside the area for well over the shortest gap, as the rows' own times tell.
  ASSERT_TRUE(pumpUntil([&] {
    const auto hidden = linesWith(pointerRows(), "\"vis\":false");
    return !hidden.empty() && msOf(hidden.back()) - msOf(hidden.front()) >= 2500;
  })) << pointerRows();
  session->movePointer(50, 60);
  ASSERT_TRUE(pumpUntil([&] {
    return !linesWith(pointerRows(), "\"screen\":{\"x\":50,\"y\":60},\"vis\":true").empty();
  })) << pointerRows();
  ASSERT_TRUE(sampler->stop());
  main.runReady();

  const auto stats = sampler->currentStats();
  std::string expected;
  const std::vector<std::string> keys = {"pointer", "ax", "hints", "ax-events", "navigation",
                                         "edit-activity", "selection", "scroll", "geometry"};
  const std::vector<std::string> kinds = {"pointer",       "ax-tree",   "keyframe-hints", "ax-events", "navigation",
                                          "edit-activity", "selection", "scroll",         "geometry"};
  for (size_t i = 0; i < keys.size(); ++i) expected += kinds[i] + " " + std::to_string(stats.rows.at(keys[i])) + "\n";
  EXPECT_EQ(countRowsWithPython(dir.path(), dirs), expected);

  // Visible rows, then hidden ones, then visible again.
  const auto rows = readFile(dir.path() + "/" + dirs[0] + "/pointer.jsonl");
  EXPECT_NE(rows.find("\"screen\":{\"x\":100,\"y\":100},\"vis\":true"), std::string::npos);
  EXPECT_NE(rows.find("\"vis\":false"), std::string::npos);
  EXPECT_NE(rows.find("\"screen\":{\"x\":50,\"y\":60},\"vis\":true"), std::string::npos);
  EXPECT_GT(stats.visibleSamples, 0);
  EXPECT_GT(stats.samples, stats.visibleSamples);
  const auto header = readFile(dir.path() + "/" + dirs[0] + "/layer.json");
  EXPECT_NE(header.find("\"reason\": \"pointer-outside-target\""), std::string::npos) << header;
  EXPECT_EQ(stats.gaps, 1);
  EXPECT_TRUE(stats.monitorInstalled);
}

}  // namespace
}  // namespace tal::screen
