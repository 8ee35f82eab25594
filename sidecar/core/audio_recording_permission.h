#pragma once
// Consent for system-audio recording, and the process whose consent counts.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/privacy/consent_service.h"
#include "platform/process/process_info.h"

namespace sidecar::core {

class AudioRecordingPermission {
 public:
  enum class State { granted, undetermined, denied, unavailable };

  // The consent store's service for recording system audio.
  static constexpr std::string_view kService = "kTCCServiceAudioCapture";

  explicit AudioRecordingPermission(platform::privacy::ConsentService& consent) : consent_(consent) {}

  // The current consent state, without asking the user. Callable from any thread.
  State preflight() const;
  // Asks the user and waits up to `timeoutSeconds` for the answer: true granted, false refused,
  // nothing when no answer came in time or there is no way to ask. Blocks the calling thread.
  std::optional<bool> request(double timeoutSeconds) const;

 private:
  platform::privacy::ConsentService& consent_;
};

std::string_view text(AudioRecordingPermission::State state);
std::optional<AudioRecordingPermission::State> permissionStateFromText(std::string_view text);

// The executable path of the process held responsible for this one, computed once at first use
// (thread-safe) and kept for the life of the object even if that process exits.
class ResponsibleProcess {
 public:
  ResponsibleProcess(platform::process::ProcessInfoSource& source, int32_t selfPid);
  const std::optional<std::string>& executablePath();

 private:
  platform::process::ProcessInfoSource& source_;
  int32_t selfPid_;
  std::once_flag once_;
  std::optional<std::string> path_;
};

}  // namespace sidecar::core
