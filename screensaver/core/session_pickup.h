#pragma once
// Instance role, retry back-off and session pick-up: constants and pure functions the saver
// controller decides with.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "screensaver/core/saver_config.h"

namespace tal::screensaver {

// Whether an instance shows web content (live) or only the native layers.
class InstanceRole {
 public:
  enum Kind { live, nativeOnly };
  constexpr InstanceRole(Kind k) : kind_(k) {}  // NOLINT: implicit, so InstanceRole::live reads as a value
  constexpr Kind kind() const { return kind_; }
  bool operator==(const InstanceRole&) const = default;

  static constexpr double kMinimumLiveWidth = 400;
  static InstanceRole decide(bool isPreview, double width, double height);

 private:
  Kind kind_;
};

struct RetryBackoff {
  static constexpr double kBase = 30;
  static constexpr double kCap = 600;
  static double ceiling(long afterFailures);
  // Full jitter: the ceiling scaled by one draw of unitRandom, clamped to [0, 1].
  static double delay(long afterFailures, const std::function<double()>& unitRandom);
};

struct SessionPickup {
  static constexpr std::string_view kNeedsSessionNotification = "com.talvane.desktop.screensaver.needs-session";
  static constexpr std::array<double, 6> kSchedule{2, 3, 5, 10, 20, 30};
  static constexpr double kSteadyInterval = 60;

  static double delay(long beforeRead);
  static bool asksForSession(const ConfigProblem& after);
  static std::optional<SaverConfig> freshConfig(const std::expected<SaverConfig, ConfigProblem>& from,
                                                const std::optional<std::string>& replacing);
};

}  // namespace tal::screensaver
