#pragma once
// Accessibility for area captures: anything under the pointer may belong to any application, so
// hit tests go through the desktop's system-wide element, and each application met gets its own
// reader, snapshotter and manual-accessibility lever (at most 32 applications). Our own process
// and excluded bundles are never read. The system-wide element has a breaker like a reader's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/accessibility/accessibility.h"
#include "screen/ax/area_text_policy.h"
#include "screen/ax/ax_identity.h"
#include "screen/ax/manual_accessibility.h"
#include "screen/capture/window_geometry.h"

namespace tal::screen {

class AreaAX final {
 public:
  static constexpr size_t kMaxApplications = 32;
  static constexpr int64_t kBudgetMs = 250;

  struct Services {
    platform::accessibility::Accessibility& ax;
    const base::Clock& clock;  // monotonic time is the host clock
    int32_t ownPID = 0;
    // The bundle identifier of a running process; nothing when gone or none.
    std::function<std::optional<std::string>(int32_t pid)> bundleID;
    // The on-screen windows, front to back.
    std::function<std::vector<TargetGeometry::WindowEntry>()> windowList;
  };

  AreaAX(Services services, const std::vector<std::string>& excludedBundleIDs, int64_t maxNodes);

  AXHitOutcome hitTest(Point p, const CaptureTarget& target);
  bool isExcluded(int32_t pid);
  // The process's snapshotter, made (with its reader and lever) on first use; nothing for the
  // 33rd application and later.
  AXSnapshotter* snapshotter(int32_t pid);
  // The process's snapshotter when it has one already.
  AXSnapshotter* existingSnapshotter(int32_t pid) const {
    const auto it = snapshotters_.find(pid);
    return it == snapshotters_.end() ? nullptr : &it->second->snapshotter;
  }
  // Per application met: whether its reader's breaker is closed now.
  std::map<int32_t, bool> answering() const;
  std::map<std::string, int64_t> leverSummary() const;
  // Gives back every lever this take forced on: nothing when none was, else whether all went back.
  std::optional<bool> restoreAll();
  AreaOcclusion occlusion();
  // The focused application when one of its windows covers part of the rectangle, else 0.
  int32_t frontmostPID(const Rect& rect, const std::vector<TargetGeometry::WindowEntry>& windows);

  uint64_t breakerUntilNs() const { return breakerUntilNs_; }
  bool breakerOpen() const { return now() < breakerUntilNs_; }
  int64_t systemCalls() const { return systemCalls_; }
  int64_t systemTimeouts() const { return systemTimeouts_; }
  // Requests and time-outs of the system-wide element and every application's reader.
  int64_t calls() const;
  int64_t timeouts() const;
  const std::map<int32_t, ManualAccessibilityLever::State>& levers() const { return levers_; }
  size_t applications() const { return snapshotters_.size(); }

 private:
  struct App {
    App(platform::accessibility::Accessibility& ax, const base::Clock& clock, int32_t pid, int maxNodes)
        : reader(ax, clock, pid), snapshotter(reader, maxNodes, kBudgetMs) {}
    AXReader reader;
    AXSnapshotter snapshotter;
  };
  uint64_t now() const { return static_cast<uint64_t>(services_.clock.monotonicNanos()); }
  void trip();

  Services services_;
  std::set<std::string> excludedBundleIDs_;
  int maxNodes_;
  platform::accessibility::Element systemWide_;
  std::map<int32_t, std::unique_ptr<App>> snapshotters_;
  std::map<int32_t, bool> excludedPIDs_;
  std::map<int32_t, ManualAccessibilityLever::State> levers_;
  uint64_t breakerUntilNs_ = 0;
  int64_t systemCalls_ = 0;
  int64_t systemTimeouts_ = 0;
};

}  // namespace tal::screen
