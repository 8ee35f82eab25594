#include "sidecar/core/window_locator.h"

#include <cmath>

namespace sidecar::core::WindowLocator {

namespace pw = platform::windows;

std::optional<Bounds> locate(const pw::WindowList& windows, platform::process::ProcessInfoSource& processes,
                             platform::workspace::Workspace& workspace, int32_t pid,
                             const std::optional<std::string>& bundleID) {
  const auto records = windows.list(pw::ListOptions{pw::Scope::onScreen, true});
  if (!records) return std::nullopt;
  std::vector<Window> list;
  list.reserve(records->size());
  for (const auto& r : *records) {
    if (auto w = window(r)) list.push_back(*w);
  }
  return pick(list, owners(processes, workspace, pid, bundleID, defaultMaxDepth));
}

std::optional<Window> window(const pw::Record& from) {
  const auto pid = pw::int32At(from, pw::kWindowOwnerPID);
  if (!pid) return std::nullopt;
  const pw::Record* boundsRecord = pw::recordAt(from, pw::kWindowBounds);
  if (!boundsRecord) return std::nullopt;
  const auto bounds = pw::rectangle(*boundsRecord);
  if (!bounds) return std::nullopt;

  Window w;
  w.pid = *pid;
  w.bounds = *bounds;
  // A layer that is no usable number counts as the normal layer; a fractional one is truncated.
  if (const auto layer = pw::numberAt(from, pw::kWindowLayer);
      layer && std::isfinite(*layer) && std::fabs(*layer) < 9.2e18) {
    w.layer = static_cast<int64_t>(*layer);
  }
  if (const auto alpha = pw::numberAt(from, pw::kWindowAlpha)) w.alpha = *alpha;
  return w;
}

std::set<int32_t> owners(platform::process::ProcessInfoSource& processes, platform::workspace::Workspace& workspace,
                         int32_t of, const std::optional<std::string>& bundleID, int maxDepth) {
  std::set<int32_t> set{of};

  // Ancestors, never the kernel or the launch daemon; a loop ends at the first repeat.
  int32_t current = of;
  for (int added = 0; added < maxDepth; ++added) {
    const auto parent = processes.parentPid(current);
    if (!parent || *parent < 2 || set.contains(*parent)) break;
    set.insert(*parent);
    current = *parent;
  }

  if (const auto responsible = processes.responsiblePid(of); responsible && *responsible >= 2 && *responsible != of) {
    set.insert(*responsible);
  }

  if (bundleID && !bundleID->empty()) {
    for (const auto& app : workspace.runningApplications(*bundleID)) set.insert(app.processIdentifier);
  }
  return set;
}

std::optional<Bounds> pick(const std::vector<Window>& windows, const std::set<int32_t>& owners) {
  for (const auto& w : windows) {
    if (!owners.contains(w.pid) || w.layer != 0 || !(w.alpha > 0.01)) continue;
    if (std::fabs(w.bounds.width) >= minimumWidth && std::fabs(w.bounds.height) >= minimumHeight) return w.bounds;
  }
  return std::nullopt;
}

}  // namespace sidecar::core::WindowLocator
