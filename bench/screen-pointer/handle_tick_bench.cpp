// One pointer tick through the side channel (window list, geometry, cover and visibility, hit test
// on a simulated application or its reuse, the row and its reference) with 50, 100 and 200
// on-screen windows, the target window at the back, beside its floor: the bare walk over the same
// window list (cover and visibility) that every tick makes. Times are per tick, on virtual time
// for the queues (the work runs on the calling thread).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "base/executor.h"
#include "platform/accessibility/sim_accessibility.h"
#include "platform/pointer/sim_pointer.h"
#include "screen/pointer/ax_occlusion.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace {

using namespace tal;
using namespace tal::screen;
using TargetGeometry::WindowEntry;

constexpr const char* kTree = R"({"id":"app","AXRole":"AXApplication","children":[
  {"id":"win","AXRole":"AXWindow","AXTitle":"notes","AXPosition":{"x":100,"y":100},"AXSize":{"w":400,"h":300},
   "children":[{"id":"btn","AXRole":"AXButton","AXTitle":"Save","AXPosition":{"x":100,"y":100},
                "AXSize":{"w":400,"h":300}}]}]})";

// Small windows elsewhere on the screen, then the target window at the back.
std::vector<WindowEntry> windowsOf(int n) {
  std::vector<WindowEntry> out;
  for (int i = 0; i < n - 1; ++i) {
    out.push_back({static_cast<uint32_t>(100 + i), 200 + i, "Other", std::nullopt, 0, 1.0,
                   {1000.0 + 10 * (i % 50), 10.0 * (i / 50), 8, 8}, true});
  }
  out.push_back({4, 10, "Editor", std::string("notes"), 0, 1.0, {100, 100, 400, 300}, true});
  return out;
}

void BM_HandleTick(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("handle-tick-bench-{}", ::getpid());
  base::VirtualScheduler scheduler;
  auto work = scheduler.makeQueue("work");
  auto main = scheduler.makeQueue("main");
  auto grid = scheduler.makeQueue("grid");
  platform::pointer::SimPointer pointer;
  platform::accessibility::SimAccessibility ax(&scheduler.clock());
  ax.addApplication(10, kTree);
  const auto windows = windowsOf(static_cast<int>(state.range(0)));
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::window;
  target.windowID = 4;
  target.pid = 10;
  target.app = "Editor";
  target.title = "notes";
  target.frame = {100, 100, 400, 300};
  target.backingScale = 1;
  PointerAXSampler::Options options;
  options.snapshotIntervalMs = 1'000'000'000;  // the tick's own work, not periodic snapshots
  auto sampler = PointerAXSampler::create(
      options, {.clock = scheduler.clock(),
                .work = *work,
                .grid = grid.get(),
                .mainQueue = *main,
                .pointer = pointer,
                .cursorName = [] { return std::optional<std::string>("arrow"); },
                .windowList = [&] { return windows; },
                .resolveGeometry = nullptr,
                .displayAsleep = nullptr,
                .bundleID = nullptr,
                .ownPID = 1,
                .accessibility = &ax});
  // Far in the future: the sampler's own grid never fires while the ticks below are handed in.
  const ClockAnchor anchor{static_cast<uint64_t>(scheduler.now()) + 1'000'000'000'000'000, UtcTime{1.767e9}};
  if (!sampler->start(target, dir.string(), anchor)) {
    state.SkipWithError("the side channel could not start");
    return;
  }
  uint64_t ns = static_cast<uint64_t>(scheduler.now());
  int i = 0;
  for (auto _ : state) {
    ns += 100'000'000;
    // A point that moves a little every tick: a fresh hit test each time.
    sampler->enqueue({ns, {200.0 + (i++ % 100), 200}, 0, std::string("arrow")});
    scheduler.runReady();
  }
  state.SetItemsProcessed(state.iterations());
  (void)sampler->stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandleTick)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_BareWindowWalk(benchmark::State& state) {
  const auto windows = windowsOf(static_cast<int>(state.range(0)));
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::window;
  target.windowID = 4;
  target.frame = {100, 100, 400, 300};
  int i = 0;
  for (auto _ : state) {
    const Point p{200.0 + (i++ % 100), 200};
    const auto cover = AXOcclusion::cover(p, windows, [](int32_t pid) { return pid == 1; });
    benchmark::DoNotOptimize(cover);
    benchmark::DoNotOptimize(TargetGeometry::pointerVisible(p, target, windows));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWindowWalk)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
