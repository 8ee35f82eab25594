#pragma once
// A recorder that runs beside a take's video (pointer and accessibility, camera, shortcuts). The
// capture command starts each channel once the take's t0 is known, tells it when the target moves
// or changes, and stops it after the screen source has stopped.

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "screen/capture/take_model.h"

namespace tal::screen {

// Why a channel could not start or stop; the command prints it with the channel's name.
struct SideChannelError {
  std::string text;
  bool operator==(const SideChannelError&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const SideChannelError& e) {
  return os << e.text;
}

class SideChannel {
 public:
  virtual ~SideChannel() = default;

  // The channel's fixed name, used in the recording tool's log lines.
  virtual std::string_view name() const = 0;
  // Begins recording `target` into the take directory `outDir`, placing every row on `anchor`'s
  // timeline. Called at most once, before anything else; a failure leaves the channel idle.
  virtual std::expected<void, SideChannelError> start(const CaptureTarget& target, const std::string& outDir,
                                                      const ClockAnchor& anchor) = 0;
  // The recorded target is now `target` as of `atHostNs`. Called on the capture queue, so it must
  // hand the change to the channel's own queue and return promptly; it cannot fail.
  virtual void targetDidChange(const CaptureTarget& target, uint64_t atHostNs) = 0;
  // Finishes recording and closes the channel's files; called at most once, after a good start.
  virtual std::expected<void, SideChannelError> stop() = 0;
};

using SideChannelList = std::vector<std::shared_ptr<SideChannel>>;

}  // namespace tal::screen
