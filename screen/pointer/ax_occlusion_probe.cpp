#include "screen/pointer/ax_occlusion_probe.h"

#include <vector>

namespace tal::screen::AXOcclusionProbe {

namespace {
// Windows of a negative layer or nearly transparent take no part in a scan.
bool takesPart(const TargetGeometry::WindowEntry& w, Point p) {
  return w.layer >= 0 && w.alpha > 0.01 && w.bounds.contains(p);
}
}  // namespace

std::string_view rawValue(Verdict v) {
  switch (v) {
    case Verdict::seesThrough:
      return "sees-through";
    case Verdict::doesNotSeeThrough:
      return "does-not-see-through";
    case Verdict::undetermined:
      return "undetermined";
  }
  return "undetermined";
}

std::optional<int32_t> coveringPID(std::span<const TargetGeometry::WindowEntry> stack, int32_t targetPID, Point p,
                                   std::span<const Rect> displays) {
  std::optional<int32_t> candidate;
  for (const auto& w : stack) {
    if (!takesPart(w, p)) continue;
    if (w.pid == targetPID) return candidate;
    if (candidate) continue;
    bool overlay = false;
    if (w.layer > 19) {
      for (const auto& d : displays) overlay = overlay || w.bounds == d;
    }
    if (!overlay) candidate = w.pid;
  }
  return std::nullopt;
}

std::pair<Verdict, std::string> verdict(bool trusted, int32_t targetPID, std::optional<int32_t> covering,
                                        const AXPointHit& systemWide, const AXPointHit& app) {
  if (!trusted || systemWide.error == "api-disabled" || app.error == "api-disabled") {
    return {Verdict::undetermined, "accessibility-not-granted"};
  }
  if (!covering || *covering == targetPID) return {Verdict::undetermined, "point-not-covered-by-another-process"};
  if (app.pid && *app.pid == targetPID) return {Verdict::seesThrough, "app-scoped-answered-for-the-target"};
  if (app.error) return {Verdict::doesNotSeeThrough, *app.error};
  return {Verdict::doesNotSeeThrough,
          "app-scoped-answered-for-pid-" + (app.pid ? std::to_string(*app.pid) : std::string("none"))};
}

OJSON report(int32_t targetPID, Point p, AXPointHitTesting& tester,
             std::span<const TargetGeometry::WindowEntry> stack, std::span<const Rect> displays) {
  const AXPointHit systemWide = tester.systemWide(p);
  const AXPointHit app = tester.application(targetPID, p);
  const auto covering = coveringPID(stack, targetPID, p, displays);
  const bool trusted = tester.trusted();
  const auto [v, reason] = verdict(trusted, targetPID, covering, systemWide, app);
  OJSON::Array excerpt;
  for (const auto& w : stack) {
    if (excerpt.size() == 5) break;
    if (!takesPart(w, p)) continue;
    excerpt.push_back(
        OJSON::object({{"pid", OJSON::i(w.pid)}, {"owner", OJSON::s(w.owner)}, {"layer", OJSON::i(w.layer)}}));
  }
  return OJSON::object({
      {"point", OJSON::object({{"x", OJSON::d(p.x)}, {"y", OJSON::d(p.y)}})},
      {"target_pid", OJSON::i(targetPID)},
      {"ax_trusted", OJSON::b(trusted)},
      {"stack", OJSON::array(std::move(excerpt))},
      {"covering_pid", covering ? OJSON::i(*covering) : OJSON::null()},
      {"system_wide", systemWide.json()},
      {"app_scoped", app.json()},
      {"verdict", OJSON::s(rawValue(v))},
      {"reason", OJSON::s(reason)},
  });
}

}  // namespace tal::screen::AXOcclusionProbe
