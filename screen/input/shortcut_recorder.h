#pragma once
// The keyboard-shortcut side channel of a take ("shortcuts"). While the take is recorded it
// listens to every key press of the session through a listen-only tap on a thread of its own,
// names each press that counts as a shortcut (⇧⌘4, a lone ↩), keeps only presses made while the
// recorded application has the keyboard, and appends one row per press to the take's shortcuts
// layer. Typed characters are never recorded. Without Input Monitoring or a tap the take goes on
// and the layer's coverage says why; secure keyboard entry of 2 s or more shows as a gap.
//
// Every piece of recording state lives on the recorder's serial queue. The tap thread computes
// labels and hands them over; it calls into the recorder directly, so stopping or destroying a
// started recorder wakes that thread and joins it before anything goes away.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/keyboard/keyboard.h"
#include "platform/workspace/workspace.h"
#include "screen/capture/side_channel.h"
#include "screen/capture/take_model.h"
#include "screen/capture/window_geometry.h"
#include "screen/input/keyboard_layout.h"
#include "screen/layers/coverage_tracker.h"
#include "screen/layers/layer_file.h"

namespace tal::screen {

namespace GapReason {
inline constexpr std::string_view inputMonitoringMissing = "input-monitoring-missing";
inline constexpr std::string_view eventTapUnavailable = "event-tap-unavailable";
inline constexpr std::string_view secureInput = "secure-input";
}  // namespace GapReason

namespace ShortcutScope {
// Whether a press counts for the target: some application other than this process has the
// keyboard, it is not excluded, and it is the target's process (window target) or has an ordinary
// visible window overlapping the target's frame by a positive area (display or area target).
bool accepts(std::optional<int32_t> frontPID, const std::optional<std::string>& frontBundleID,
             const CaptureTarget& target, int32_t ownPID, const std::set<std::string>& excludedBundleIDs,
             std::span<const TargetGeometry::WindowEntry> windows);
}  // namespace ShortcutScope

namespace ShortcutRows {
// {"t_utc", "t_ms", "label"}
OJSON row(std::string_view tUTC, int64_t tMs, std::string_view label);
}  // namespace ShortcutRows

// Tells a waiting starter that the tap runs.
class AtomicFlag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    value_ = true;
  }
  bool value() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  bool value_ = false;
};

class ShortcutRecorder final : public SideChannel, public std::enable_shared_from_this<ShortcutRecorder> {
 public:
  static constexpr std::string_view payload = "shortcuts.jsonl";
  static constexpr std::string_view queueLabel = "lab.talvane.screen.shortcuts";
  static constexpr std::string_view tapThreadName = "lab.talvane.screen.shortcuts-tap";
  static constexpr std::string_view filterNote =
      "Only presses holding \u2318, \u2303 or \u2325, and Return, Escape, Tab, Delete, Forward Delete, the arrows, "
      "Space, Home, End, Page Up and Page Down with no modifier. Never characters typed (plain, with \u21E7, or with "
      "\u2325 alone when it typed one), never key repeats, nothing while secure input is on, and only while the "
      "recorded app has the keyboard.";
  static constexpr uint64_t secureInputMinGapNs = 2'000'000'000;
  static constexpr int64_t secureInputPollNs = 500'000'000;
  static constexpr int64_t tapStartTimeoutNs = 1'000'000'000;
  static constexpr int64_t tapRunStepNs = 500'000'000;

  struct Outcome {
    enum class Kind { unavailable, notStarted, listening };
    Kind kind = Kind::notStarted;
    std::string reason;  // for unavailable
    static Outcome unavailable(std::string_view reason) { return {Kind::unavailable, std::string(reason)}; }
    bool operator==(const Outcome&) const = default;
  };

  // Everything the recorder reads from outside; every reference outlives the recorder.
  struct Services {
    const base::Clock& clock;   // monotonic time is the host clock; wall time dates the layer id
    base::SerialQueue& queue;   // "lab.talvane.screen.shortcuts"
    platform::keyboard::Keyboard& keyboard;
    platform::workspace::Workspace& workspace;
    // The on-screen windows, front to back.
    std::function<std::vector<TargetGeometry::WindowEntry>()> windowList;
    int32_t ownPID = 0;
    // A fresh layer identifier for a creation date; null: LayerIDs::layerID.
    std::function<std::string(UtcTime)> layerID;
    // What the services above refer to, when the recorder is to keep it alive.
    std::shared_ptr<void> owned;
  };

  // `listenAccess`: may this process listen to the keyboard; `secureInput`: is secure entry on.
  static std::shared_ptr<ShortcutRecorder> create(std::string takeID, std::string conversationID,
                                                  std::optional<std::string> recordingRef,
                                                  const std::vector<std::string>& excludedBundleIDs,
                                                  std::function<bool()> listenAccess,
                                                  std::function<bool()> secureInput, Services services);
  // Over the live desktop of the named X display (nullptr: $DISPLAY): its keyboard, workspace and
  // window list; listening is allowed when Input Monitoring is granted; no secure entry.
  static std::shared_ptr<ShortcutRecorder> createLive(std::string takeID, std::string conversationID,
                                                      std::optional<std::string> recordingRef,
                                                      const std::vector<std::string>& excludedBundleIDs,
                                                      const char* displayName = nullptr);
  ~ShortcutRecorder() override;

  std::string_view name() const override { return "shortcuts"; }
  std::expected<void, SideChannelError> start(const CaptureTarget& target, const std::string& outDir,
                                              const ClockAnchor& anchor) override;
  void targetDidChange(const CaptureTarget& target, uint64_t atHostNs) override;
  std::expected<void, SideChannelError> stop() override;

  bool isListening();
  Outcome outcome();
  // The layer's folder once started; nothing before or after a failed start.
  std::optional<std::string> layerDir();

 private:
  ShortcutRecorder(std::string takeID, std::string conversationID, std::optional<std::string> recordingRef,
                   const std::vector<std::string>& excludedBundleIDs, std::function<bool()> listenAccess,
                   std::function<bool()> secureInput, Services services);

  bool startTap();
  void tapBody(const std::shared_ptr<std::binary_semaphore>& started, const std::shared_ptr<AtomicFlag>& flag);
  void handle(const platform::keyboard::KeyDown& key);
  void write(const std::string& label, uint64_t ns);
  void poll();
  void schedulePoll(int64_t delayNs);
  void endTap();
  uint64_t now() const { return static_cast<uint64_t>(services_.clock.monotonicNanos()); }

  // Destroyed last: everything below may refer to it.
  std::shared_ptr<void> owned_;
  const std::string takeID_;
  const std::string conversationID_;
  const std::optional<std::string> recordingRef_;
  const std::set<std::string> excludedBundleIDs_;
  const std::function<bool()> listenAccess_;
  const std::function<bool()> secureInput_;
  const Services services_;

  KeyboardLayout keyboard_;

  // Guarded by lock_: shared with the tap thread.
  std::mutex lock_;
  platform::keyboard::KeyTap* tapPort_ = nullptr;
  bool stopRequested_ = false;
  std::thread tapThread_;  // started and joined by the caller's thread

  // Queue only.
  std::optional<ClockAnchor> anchor_;
  std::optional<CaptureTarget> target_;
  std::unique_ptr<LayerFile> layer_;
  CoverageTracker coverage_{secureInputMinGapNs};
  base::TaskHandle secureTimer_;
  uint64_t nextPollNs_ = 0;
  uint64_t startNs_ = 0;
  bool finished_ = false;
  Outcome outcome_;
};

}  // namespace tal::screen
