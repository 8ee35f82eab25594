// The batched node read of the accessibility reader over AT-SPI, on the GTK test window, beside its
// floor: bare libatspi reading the same facts of the same nodes on the calling thread (role, name,
// description, extents, states, object attributes, accessible id, character count, parent). Times
// are per pass over the window's nodes, on the wall clock (the reads wait on other processes);
// "nodes_per_250ms" is how many nodes one snapshot budget of 250 ms reads (printed as a rate).
//
// libatspi initialises once per process: the bare reads run first, on the main thread; the reader
// then makes every call on its own thread while the main thread leaves libatspi alone.
#include <benchmark/benchmark.h>

#include <atspi/atspi.h>

#include <unistd.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "platform/accessibility/atspi_accessibility.h"
#include "platform/accessibility/testing/accessibility_rig.h"
#include "screen/ax/ax_identity.h"
#include "screen/ax/ax_reader.h"

namespace {

using platform::accessibility::testing::AccessibilityRig;

AccessibilityRig* rig() {
  static AccessibilityRig* r = AccessibilityRig::start(nullptr).release();
  return r;
}

void collect(AtspiAccessible* a, std::vector<AtspiAccessible*>& out) {
  out.push_back(a);
  const int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) collect(c, out);
  }
}

void BM_BareAtspiNode(benchmark::State& state) {
  if (!rig()) {
    state.SkipWithError("the accessibility desktop could not start");
    return;
  }
  atspi_init();
  atspi_set_timeout(500, 2000);
  std::vector<AtspiAccessible*> nodes;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  for (int tries = 0; tries < 100 && nodes.empty(); ++tries) {
    const int n = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < n && nodes.empty(); ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (app && static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == rig()->appPid() &&
          atspi_accessible_get_child_count(app, nullptr) > 0) {
        collect(atspi_accessible_get_child_at_index(app, 0, nullptr), nodes);
      }
      if (app) g_object_unref(app);
    }
    if (nodes.empty()) usleep(100'000);
  }
  for (auto _ : state) {
    for (AtspiAccessible* a : nodes) {
      g_free(atspi_accessible_get_role_name(a, nullptr));
      g_free(atspi_accessible_get_name(a, nullptr));
      g_free(atspi_accessible_get_description(a, nullptr));
      if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
        if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) g_free(r);
        g_object_unref(c);
      }
      if (AtspiStateSet* s = atspi_accessible_get_state_set(a)) g_object_unref(s);
      if (GHashTable* t = atspi_accessible_get_attributes(a, nullptr)) g_hash_table_unref(t);
      g_free(atspi_accessible_get_accessible_id(a, nullptr));
      if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
        benchmark::DoNotOptimize(atspi_text_get_character_count(t, nullptr));
        g_object_unref(t);
      }
      if (AtspiAccessible* p = atspi_accessible_get_parent(a, nullptr)) g_object_unref(p);
    }
  }
  const auto count = static_cast<double>(nodes.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes.size()));
  state.counters["nodes"] = count;
  state.counters["nodes_per_250ms"] = benchmark::Counter(count * 0.25, benchmark::Counter::kIsIterationInvariantRate);
  for (AtspiAccessible* a : nodes) g_object_unref(a);
  g_object_unref(desktop);
}
BENCHMARK(BM_BareAtspiNode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderInfo(benchmark::State& state) {
  if (!rig()) {
    state.SkipWithError("the accessibility desktop could not start");
    return;
  }
  auto ax = platform::accessibility::AtspiAccessibility::open(rig()->display().c_str());
  if (!ax) {
    state.SkipWithError("libatspi could not start");
    return;
  }
  tal::screen::AXReader reader(*ax, tal::base::SystemClock::instance(), rig()->appPid());
  std::vector<tal::screen::AXUIElement> nodes;
  if (auto windows = reader.attribute(reader.app(), "AXWindows"); windows && windows->array()) {
    for (const auto& w : windows->array()->items) {
      if (w.element()) nodes.push_back(*w.element());
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (auto& c : reader.children(nodes[i], 1000)) nodes.push_back(std::move(c));
  }
  for (auto _ : state) {
    for (const auto& n : nodes) benchmark::DoNotOptimize(reader.info(n));
  }
  const auto count = static_cast<double>(nodes.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes.size()));
  state.counters["nodes"] = count;
  state.counters["nodes_per_250ms"] = benchmark::Counter(count * 0.25, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReaderInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full snapshot walk of the side channel anchored at the GTK window (node limit 400, budget
// 250 ms): the window, its children and grandchildren, each read in one batch with its value where
// allowed, and minted. "nodes" is the rows one walk writes; compare its time per node with the
// reader's bare read above.
void BM_SnapshotWalk(benchmark::State& state) {
  if (!rig()) {
    state.SkipWithError("the accessibility desktop could not start");
    return;
  }
  auto ax = platform::accessibility::AtspiAccessibility::open(rig()->display().c_str());
  if (!ax) {
    state.SkipWithError("libatspi could not start");
    return;
  }
  tal::screen::AXReader reader(*ax, tal::base::SystemClock::instance(), rig()->appPid());
  tal::screen::AXSnapshotter snapshotter(reader, 400, 250);
  const auto windows = reader.attribute(reader.app(), "AXWindows");
  if (!windows || !windows->array() || windows->array()->items.empty()) {
    state.SkipWithError("no window");
    return;
  }
  const auto info = reader.info(*windows->array()->items.front().element());
  if (!info || !info->frame()) {
    state.SkipWithError("no window frame");
    return;
  }
  tal::screen::CaptureTarget target;
  target.kind = tal::screen::CaptureTarget::Kind::window;
  target.pid = rig()->appPid();
  target.frame = *info->frame();
  const auto hit = snapshotter.windowHit(target);
  if (!hit) {
    state.SkipWithError("the window does not match");
    return;
  }
  int64_t nodes = 0;
  bool capped = false;
  for (auto _ : state) {
    const auto r = snapshotter.snapshot(*hit, "axs_1", "t", target, false, {}, nullptr);
    nodes = r.nodeCount;
    capped = capped || r.capped;
  }
  state.SetItemsProcessed(state.iterations() * nodes);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["capped"] = capped ? 1 : 0;
  state.counters["nodes_per_250ms"] =
      benchmark::Counter(static_cast<double>(nodes) * 0.25, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SnapshotWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
