#include "screen/ax/area_ax.h"

#include <algorithm>
#include <limits>

namespace tal::screen {

namespace ax = platform::accessibility;

AreaAX::AreaAX(Services services, const std::vector<std::string>& excludedBundleIDs, int64_t maxNodes)
    : services_(std::move(services)),
      excludedBundleIDs_(excludedBundleIDs.begin(), excludedBundleIDs.end()),
      maxNodes_(static_cast<int>(std::clamp<int64_t>(maxNodes, 0, std::numeric_limits<int>::max()))),
      systemWide_(services_.ax.systemWide()) {
  services_.ax.setMessagingTimeout(systemWide_, AXReader::kTimeoutSeconds);
}

void AreaAX::trip() {
  ++systemTimeouts_;
  breakerUntilNs_ = now() + AXReader::kBreakerNs;
}

bool AreaAX::isExcluded(int32_t pid) {
  if (pid == services_.ownPID) return true;
  if (const auto it = excludedPIDs_.find(pid); it != excludedPIDs_.end()) return it->second;
  const auto bundle = services_.bundleID ? services_.bundleID(pid) : std::nullopt;
  const bool excluded = bundle && excludedBundleIDs_.contains(*bundle);
  excludedPIDs_.emplace(pid, excluded);
  return excluded;
}

AXSnapshotter* AreaAX::snapshotter(int32_t pid) {
  if (const auto it = snapshotters_.find(pid); it != snapshotters_.end()) return &it->second->snapshotter;
  if (snapshotters_.size() >= kMaxApplications) return nullptr;
  auto app = std::make_unique<App>(services_.ax, services_.clock, pid, maxNodes_);
  levers_[pid] = ManualAccessibilityLever::engage(services_.ax, app->reader.app());
  return &snapshotters_.emplace(pid, std::move(app)).first->second->snapshotter;
}

AXHitOutcome AreaAX::hitTest(Point p, const CaptureTarget& target) {
  if (breakerOpen()) return {AXHitOutcome::Unavailable{}};
  ++systemCalls_;
  const auto element =
      services_.ax.copyElementAtPosition(systemWide_, static_cast<float>(p.x), static_cast<float>(p.y));
  if (!element) {
    if (element.error() == ax::AXError::cannotComplete) {
      trip();
      return {AXHitOutcome::Unavailable{}};
    }
    return {AXHitOutcome::NoElement{}};
  }
  if (!*element) return {AXHitOutcome::NoElement{}};
  const auto pid = services_.ax.getPid(*element);
  if (!pid || *pid <= 0) return {AXHitOutcome::NoElement{}};
  // Our own windows and excluded applications are never read, not even for the hit's chain.
  if (isExcluded(*pid)) return {AXHitOutcome::WrongWindow{}};
  auto* s = snapshotter(*pid);
  if (s == nullptr) return {AXHitOutcome::Unavailable{}};
  return s->resolve(*element, target);
}

std::map<int32_t, bool> AreaAX::answering() const {
  std::map<int32_t, bool> out;
  const uint64_t t = now();
  for (const auto& [pid, app] : snapshotters_) out.emplace(pid, t >= app->reader.breakerUntilNs());
  return out;
}

std::map<std::string, int64_t> AreaAX::leverSummary() const {
  std::map<std::string, int64_t> out;
  for (const auto& [pid, state] : levers_) ++out[state.slug()];
  return out;
}

std::optional<bool> AreaAX::restoreAll() {
  std::optional<bool> result;
  for (const auto& [pid, state] : levers_) {
    if (state.which != ManualAccessibilityLever::State::Case::forcedOn) continue;
    const auto it = snapshotters_.find(pid);
    if (it == snapshotters_.end()) continue;
    const bool ok = ManualAccessibilityLever::giveBack(services_.ax, it->second->reader.app(), state).value_or(false);
    result = result.value_or(true) && ok;
  }
  return result;
}

AreaOcclusion AreaAX::occlusion() {
  std::vector<TargetGeometry::WindowEntry> kept;
  for (auto& w : services_.windowList ? services_.windowList() : std::vector<TargetGeometry::WindowEntry>{}) {
    if (!isExcluded(w.pid)) kept.push_back(std::move(w));
  }
  return AreaOcclusion(std::move(kept));
}

int32_t AreaAX::frontmostPID(const Rect& rect, const std::vector<TargetGeometry::WindowEntry>& windows) {
  if (breakerOpen()) return 0;
  ++systemCalls_;
  const auto v = services_.ax.copyAttributeValue(systemWide_, "AXFocusedApplication");
  if (!v) {
    if (v.error() == ax::AXError::cannotComplete) trip();
    return 0;
  }
  const auto* element = v->element();
  if (element == nullptr || !*element) return 0;
  const auto pid = services_.ax.getPid(*element);
  if (!pid || *pid <= 0 || isExcluded(*pid)) return 0;
  for (const auto& w : windows) {
    if (w.pid != *pid || w.layer < 0 || w.layer > 19 || !(w.alpha > 0.01)) continue;
    const auto r = w.bounds.intersection(rect);
    if (r && r->w() > 0 && r->h() > 0) return *pid;
  }
  return 0;
}

int64_t AreaAX::calls() const {
  int64_t n = systemCalls_;
  for (const auto& [pid, app] : snapshotters_) n += app->reader.calls();
  return n;
}

int64_t AreaAX::timeouts() const {
  int64_t n = systemTimeouts_;
  for (const auto& [pid, app] : snapshotters_) n += app->reader.timeouts();
  return n;
}

}  // namespace tal::screen
