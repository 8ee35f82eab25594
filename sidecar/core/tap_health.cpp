#include "sidecar/core/tap_health.h"

#include <unistd.h>

namespace sidecar::core {

namespace pa = platform::audio;

SidecarEvent TapHealthSampler::next(uint64_t callbacks, bool outputRunning) {
  SidecarEvent::TapHealth h{callbacks != lastCallbacks_, callbacks, outputRunning};
  lastCallbacks_ = callbacks;
  return h;
}

SidecarEvent TapHealthSampler::nextConformance() {
  SidecarEvent::TapHealth h{true, reportIndex_ * conformanceCallbacksPerReport, true};
  ++reportIndex_;
  return h;
}

std::set<int32_t> tapHealthExcludedPids(const std::vector<int32_t>& pids, int32_t selfPid) {
  std::set<int32_t> out(pids.begin(), pids.end());
  out.insert(selfPid);
  return out;
}

std::set<int32_t> tapHealthExcludedPids(const std::vector<int32_t>& pids) {
  return tapHealthExcludedPids(pids, static_cast<int32_t>(getpid()));
}

bool anyOtherProcessOutputRunning(const std::vector<uint32_t>& processes, const std::set<int32_t>& excluding,
                                  const std::function<bool(uint32_t)>& isRunningOutput,
                                  const std::function<std::optional<int32_t>(uint32_t)>& pid) {
  for (const uint32_t process : processes) {
    if (!isRunningOutput(process)) continue;
    const auto p = pid(process);
    if (!p) continue;
    if (excluding.empty() || !excluding.contains(*p)) return true;
  }
  return false;
}

std::expected<bool, SidecarError> anyOtherProcessOutputRunning(pa::AudioHal& hal, const std::set<int32_t>& excluding) {
  const auto processes =
      readObjectIDList(hal, systemObjectID, pa::selector::kProcessObjectList, pa::scope::kGlobal, "process object list");
  if (!processes) return std::unexpected(processes.error());
  return anyOtherProcessOutputRunning(
      *processes, excluding,
      [&](uint32_t process) {
        const auto running = readU32(hal, process, processOutputRunningSelector);
        return running && *running != 0;
      },
      [&](uint32_t process) -> std::optional<int32_t> {
        const auto v = readU32(hal, process, pa::selector::kProcessPID);
        if (!v) return std::nullopt;
        return static_cast<int32_t>(*v);
      });
}

}  // namespace sidecar::core
