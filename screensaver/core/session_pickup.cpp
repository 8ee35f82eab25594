#include "screensaver/core/session_pickup.h"

#include <algorithm>
#include <cmath>

namespace tal::screensaver {

InstanceRole InstanceRole::decide(bool isPreview, double width, double height) {
  if (isPreview || !std::isfinite(width)) return InstanceRole::nativeOnly;
  if (!std::isfinite(height)) return InstanceRole::nativeOnly;
  if (width < kMinimumLiveWidth) return InstanceRole::nativeOnly;
  if (height <= 0) return InstanceRole::nativeOnly;
  return InstanceRole::live;
}

double RetryBackoff::ceiling(long afterFailures) {
  // Clamped before subtracting, so no count can overflow.
  const long e = afterFailures < 2 ? 0 : std::min(afterFailures, 7L) - 1;
  return std::min(std::ldexp(kBase, static_cast<int>(e)), kCap);
}

double RetryBackoff::delay(long afterFailures, const std::function<double()>& unitRandom) {
  const double u = unitRandom();
  double factor;
  if (!std::isfinite(u)) {
    factor = 1;
  } else if (u <= 0) {
    factor = 0;
  } else {
    factor = std::min(u, 1.0);
  }
  return ceiling(afterFailures) * factor;
}

double SessionPickup::delay(long beforeRead) {
  if (beforeRead <= 0) return kSchedule[0];
  if (beforeRead <= 5) return kSchedule[static_cast<size_t>(beforeRead)];
  return kSteadyInterval;
}

bool SessionPickup::asksForSession(const ConfigProblem& after) {
  return after.kind == ConfigProblem::Kind::missingField && (after.key == "sessionToken" || after.key == "teamId");
}

std::optional<SaverConfig> SessionPickup::freshConfig(const std::expected<SaverConfig, ConfigProblem>& from,
                                                      const std::optional<std::string>& replacing) {
  if (!from) return std::nullopt;
  if (!replacing) return *from;
  if (from->sessionToken == *replacing) return std::nullopt;
  return *from;
}

}  // namespace tal::screensaver
