#pragma once
// Turns a running stream of observations (at host time t the layer is covered, or it is not, for
// a reason) into the gaps a layer header claims: one stream per tracker, or one per application
// for captures where several applications answer accessibility requests.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tal::screen {

namespace GapReason {
inline constexpr std::string_view pointerOutsideTarget = "pointer-outside-target";
inline constexpr std::string_view targetNotOnScreen = "target-not-on-screen";
inline constexpr std::string_view axUnresponsive = "ax-unresponsive";
inline constexpr std::string_view axAppUnresponsive = "ax-app-unresponsive";
inline constexpr std::string_view axPermissionMissing = "ax-permission-missing";
inline constexpr std::string_view noTargetProcess = "no-target-process";
inline constexpr std::string_view axObserverNotInstalled = "ax-observer-not-installed";
}  // namespace GapReason

class CoverageTracker {
 public:
  // Uncovered stretches shorter than this are not worth a gap.
  static constexpr uint64_t defaultMinGapNs = 2'000'000'000;

  struct Gap {
    uint64_t startNs = 0;
    uint64_t endNs = 0;
    std::string reason;
    bool operator==(const Gap&) const = default;
  };

  explicit CoverageTracker(uint64_t minGapNs = defaultMinGapNs) : minGapNs_(minGapNs) {}

  // Covered at ns (no reason), or not for that reason. A gap runs from the first observation of
  // its reason to the first later one with another reason or none; a change of reason ends one gap
  // and starts the next at the same instant.
  void observe(uint64_t ns, std::optional<std::string_view> uncoveredReason);
  // Closes the open stretch, keeping it as a gap when it lasted at least the minimum.
  void finish(uint64_t ns);
  void close(uint64_t ns) { finish(ns); }

  const std::vector<Gap>& gaps() const { return gaps_; }
  uint64_t minGapNs() const { return minGapNs_; }

 private:
  struct Open {
    uint64_t startNs = 0;
    std::string reason;
  };
  uint64_t minGapNs_;
  std::vector<Gap> gaps_;
  std::optional<Open> open_;
};

class PerAppCoverage {
 public:
  static constexpr std::string_view reason = GapReason::axAppUnresponsive;

  struct Gap {
    uint64_t startNs = 0;
    uint64_t endNs = 0;
    std::string reason;
    std::optional<std::string> bundleID;
    bool operator==(const Gap&) const = default;
  };

  using BundleLookup = std::function<std::optional<std::string>(int32_t pid)>;

  explicit PerAppCoverage(uint64_t minGapNs = CoverageTracker::defaultMinGapNs) : minGapNs_(minGapNs) {}

  // For each application in `answering`: covered when it answered, otherwise not. Each application
  // is looked up once in the life of the value, a failed lookup included; applications missing
  // from `answering` keep what they had open.
  void observe(uint64_t ns, const std::map<int32_t, bool>& answering, const BundleLookup& bundleID);
  void finish(uint64_t ns);
  // Every application's gaps by start, equal starts by bundle identifier (none first).
  std::vector<Gap> gaps() const;

 private:
  uint64_t minGapNs_;
  std::map<int32_t, CoverageTracker> trackers_;
  std::map<int32_t, std::optional<std::string>> bundles_;
};

}  // namespace tal::screen
