#pragma once
// What the periodic tap_health report says about a running capture: whether its I/O procedure was
// called since the previous report, and whether anyone the tap is meant to hear plays audio at all.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "platform/audio/audio_hal.h"
#include "sidecar/core/audio_access.h"
#include "sidecar/core/sidecar_event.h"

namespace sidecar::core {

inline constexpr uint32_t processOutputRunningSelector = platform::audio::selector::kProcessIsRunningOutput;

// Turns I/O call counts into reports; one per capture.
class TapHealthSampler {
 public:
  static constexpr int64_t reportIntervalNanos = 2'000'000'000;
  static constexpr uint64_t conformanceCallbacksPerReport = 188;

  // Running when the count moved since the previous report (for the first, when any call happened).
  SidecarEvent next(uint64_t callbacks, bool outputRunning);
  // Conformance mode has no device: the reports carry 0, 188, 376, ...
  SidecarEvent nextConformance();

 private:
  uint64_t lastCallbacks_ = 0;
  uint64_t reportIndex_ = 0;
};

// The given pids and the sidecar's own.
std::set<int32_t> tapHealthExcludedPids(const std::vector<int32_t>& pids, int32_t selfPid);
std::set<int32_t> tapHealthExcludedPids(const std::vector<int32_t>& pids);

// Whether a process outside `excluding` plays audio; an empty set counts everyone. A process whose
// flag or pid cannot be read is passed over.
std::expected<bool, SidecarError> anyOtherProcessOutputRunning(platform::audio::AudioHal& hal,
                                                               const std::set<int32_t>& excluding);
bool anyOtherProcessOutputRunning(const std::vector<uint32_t>& processes, const std::set<int32_t>& excluding,
                                  const std::function<bool(uint32_t)>& isRunningOutput,
                                  const std::function<std::optional<int32_t>(uint32_t)>& pid);

}  // namespace sidecar::core
