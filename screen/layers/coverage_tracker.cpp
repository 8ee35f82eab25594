#include "screen/layers/coverage_tracker.h"

#include <algorithm>

namespace tal::screen {

void CoverageTracker::observe(uint64_t ns, std::optional<std::string_view> uncoveredReason) {
  if (open_ && (!uncoveredReason || *uncoveredReason != open_->reason)) finish(ns);
  if (!uncoveredReason || open_) return;
  open_ = Open{ns, std::string(*uncoveredReason)};
}

void CoverageTracker::finish(uint64_t ns) {
  if (!open_) return;
  Open o = std::move(*open_);
  open_.reset();
  if (ns > o.startNs && ns - o.startNs >= minGapNs_) gaps_.push_back(Gap{o.startNs, ns, std::move(o.reason)});
}

void PerAppCoverage::observe(uint64_t ns, const std::map<int32_t, bool>& answering, const BundleLookup& bundleID) {
  for (const auto& [pid, answered] : answering) {
    if (!bundles_.contains(pid)) bundles_.emplace(pid, bundleID ? bundleID(pid) : std::nullopt);
    auto it = trackers_.try_emplace(pid, minGapNs_).first;
    it->second.observe(ns, answered ? std::nullopt : std::optional<std::string_view>(reason));
  }
}

void PerAppCoverage::finish(uint64_t ns) {
  for (auto& [pid, tracker] : trackers_) tracker.finish(ns);
}

std::vector<PerAppCoverage::Gap> PerAppCoverage::gaps() const {
  std::vector<Gap> out;
  for (const auto& [pid, tracker] : trackers_) {
    const auto b = bundles_.find(pid);
    const std::optional<std::string> bundle = b == bundles_.end() ? std::nullopt : b->second;
    for (const auto& g : tracker.gaps()) out.push_back(Gap{g.startNs, g.endNs, g.reason, bundle});
  }
  std::stable_sort(out.begin(), out.end(), [](const Gap& a, const Gap& b) {
    if (a.startNs != b.startNs) return a.startNs < b.startNs;
    return a.bundleID.value_or("") < b.bundleID.value_or("");
  });
  return out;
}

}  // namespace tal::screen
