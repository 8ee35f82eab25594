#include "sidecar/core/audio_recording_permission.h"

#include <chrono>
#include <condition_variable>
#include <memory>

namespace sidecar::core {

using State = AudioRecordingPermission::State;

std::string_view text(State state) {
  switch (state) {
    case State::granted:
      return "granted";
    case State::undetermined:
      return "undetermined";
    case State::denied:
      return "denied";
    case State::unavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::optional<State> permissionStateFromText(std::string_view t) {
  for (const State s : {State::granted, State::undetermined, State::denied, State::unavailable}) {
    if (text(s) == t) return s;
  }
  return std::nullopt;
}

State AudioRecordingPermission::preflight() const {
  const auto result = consent_.preflight(kService);
  if (!result) return State::unavailable;
  switch (*result) {
    case 0:
      return State::granted;
    case 1:
      return State::denied;
    case 2:
      return State::undetermined;
    default:
      return State::unavailable;
  }
}

std::optional<bool> AudioRecordingPermission::request(double timeoutSeconds) const {
  // Shared with the completion, which may run long after this call has given up waiting.
  struct Cell {
    std::mutex mu;
    std::condition_variable cv;
    bool signalled = false;
    bool granted = false;
  };
  auto cell = std::make_shared<Cell>();
  const bool asked = consent_.request(kService, [cell](bool granted) {
    std::lock_guard lock(cell->mu);
    cell->granted = granted;
    cell->signalled = true;
    cell->cv.notify_all();
  });
  if (!asked) return std::nullopt;
  const auto wait = std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0.0);
  std::unique_lock lock(cell->mu);
  if (!cell->cv.wait_for(lock, wait, [&] { return cell->signalled; })) return std::nullopt;
  return cell->granted;
}

ResponsibleProcess::ResponsibleProcess(platform::process::ProcessInfoSource& source, int32_t selfPid)
    : source_(source), selfPid_(selfPid) {}

const std::optional<std::string>& ResponsibleProcess::executablePath() {
  std::call_once(once_, [this] {
    const auto pid = source_.responsiblePid(selfPid_);
    if (!pid || *pid <= 0) return;
    std::string path = source_.executablePath(*pid);
    // The kernel's answer is a zero-terminated buffer: anything after a NUL is not the path.
    if (const size_t nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
    if (!path.empty()) path_ = std::move(path);
  });
  return path_;
}

}  // namespace sidecar::core
