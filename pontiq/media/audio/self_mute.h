#pragma once
// Quiets this computer while it sits in a meeting room: mutes the default input (its mute switches,
// or its input volumes where it has none) and silences everything played but a few processes with
// a muting tap. What it changes is recorded in the restore marker before it changes it, so that a
// crash never leaves the microphone muted; the restore gives back what the person has not changed
// since.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "pontiq/media/audio/audio_hardware.h"
#include "pontiq/media/audio/mute_marker.h"

namespace pontiq::media {

// The self-mute state the parent hears of.
struct AudioMuteStatus {
  bool micMuted = false;
  bool speakerMuted = false;
  bool marker = false;
  bool operator==(const AudioMuteStatus&) const = default;
};

class SelfMute : public std::enable_shared_from_this<SelfMute> {
 public:
  using Log = std::function<void(std::string_view)>;
  using ChangeHandler = std::function<void(const AudioMuteStatus&)>;
  // A recorded device that is not present stays owed for this long after the marker was written.
  static constexpr int64_t absentDeviceRetentionNanos = 2'592'000LL * 1'000'000'000LL;
  // A volume at or below this counts as silent.
  static constexpr float kSilentVolume = 0.001f;

  static std::shared_ptr<SelfMute> make(std::string markerPath, std::shared_ptr<AudioHardware> hardware, Log log,
                                        const tal::base::Clock& clock = tal::base::SystemClock::instance());
  SelfMute(const SelfMute&) = delete;
  SelfMute& operator=(const SelfMute&) = delete;

  AudioMuteStatus status();
  void setOnChange(ChangeHandler handler);
  // Fails only when the marker cannot be written; then no setting, tap or listener has changed.
  std::expected<AudioMuteStatus, MarkerError> mute(const std::vector<int32_t>& excludePids);
  // Gives the speakers back and leaves the microphone and the marker as they are.
  void releaseTapKeepingMarker();
  // Gives the speakers and the recorded input settings back.
  AudioMuteStatus restore();

  // The one-shot restore from the marker alone: true when a marker was found and processed.
  static bool restoreFromMarker(const std::string& path, AudioHardware& hardware, const Log& log, int64_t nowNanos);
  // Puts back what each recorded element had, unless the person changed it since; answers what is
  // still owed.
  static std::vector<MarkerDevice> restoreDevices(const std::vector<MarkerDevice>& devices,
                                                  std::optional<int64_t> writtenAt, AudioHardware& hardware,
                                                  const Log& log, int64_t nowNanos);
  // An entry's elements with the wildcard element expanded to the device's current elements.
  static std::vector<MarkerElement> elements(const MarkerDevice& entry, AudioDeviceID device, AudioHardware& hardware);

 private:
  struct InputTarget {
    AudioDeviceID device = 0;
    MarkerDevice entry;
    std::optional<MarkerDevice> previous;
  };

  SelfMute(std::string markerPath, std::shared_ptr<AudioHardware> hardware, Log log, const tal::base::Clock& clock);

  void adoptLeftoverLocked();
  std::optional<InputTarget> defaultInputEntryLocked();
  MarkerDevice completedLocked(const MarkerDevice& entry, AudioDeviceID device);
  std::expected<void, MarkerError> writeMarkerLocked(bool speakerTap);
  void revertLocked(const InputTarget& target);
  void applyLocked(const MarkerDevice& entry, AudioDeviceID device);
  void holdTapLocked(const std::vector<int32_t>& pids);
  void defaultInputChanged();
  void defaultOutputChanged();
  AudioMuteStatus refreshLocked();
  void releaseTapAndListeners();
  void notify(const AudioMuteStatus& status);

  const MarkerStore store_;
  const std::shared_ptr<AudioHardware> hardware_;
  const Log log_;
  const tal::base::Clock& clock_;
  std::mutex lock_;
  std::vector<MarkerDevice> devices_;
  std::optional<int64_t> markerWrittenAt_;
  bool adoptedLeftover_ = false;
  bool following_ = false;
  std::optional<TapHandle> tap_;
  std::vector<int32_t> tapPids_;
  std::shared_ptr<ListenerToken> inputListener_;
  std::shared_ptr<ListenerToken> outputListener_;
  AudioMuteStatus current_;
  ChangeHandler changeHandler_;
};

}  // namespace pontiq::media
