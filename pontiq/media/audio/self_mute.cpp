#include "pontiq/media/audio/self_mute.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace pontiq::media {

namespace {
bool isMuteKind(const MarkerDevice& entry) {
  return !entry.elements.empty() && entry.elements.front().mute.has_value();
}

const char* pathWord(const MarkerDevice& entry) {
  return isMuteKind(entry) ? "mute" : "volume";
}

const MarkerElement* findElement(const std::vector<MarkerElement>& elements, uint32_t number) {
  for (const auto& e : elements) {
    if (e.element == number) return &e;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<SelfMute> SelfMute::make(std::string markerPath, std::shared_ptr<AudioHardware> hardware, Log log,
                                         const tal::base::Clock& clock) {
  return std::shared_ptr<SelfMute>(new SelfMute(std::move(markerPath), std::move(hardware), std::move(log), clock));
}

SelfMute::SelfMute(std::string markerPath, std::shared_ptr<AudioHardware> hardware, Log log,
                   const tal::base::Clock& clock)
    : store_(std::move(markerPath)), hardware_(std::move(hardware)), log_(std::move(log)), clock_(clock) {
  current_ = AudioMuteStatus{false, false, store_.exists()};
}

AudioMuteStatus SelfMute::status() {
  std::lock_guard guard(lock_);
  return current_;
}

void SelfMute::setOnChange(ChangeHandler handler) {
  std::lock_guard guard(lock_);
  changeHandler_ = std::move(handler);
}

void SelfMute::notify(const AudioMuteStatus& status) {
  ChangeHandler handler;
  {
    std::lock_guard guard(lock_);
    handler = changeHandler_;
  }
  if (handler) handler(status);
}

std::expected<AudioMuteStatus, MarkerError> SelfMute::mute(const std::vector<int32_t>& excludePids) {
  AudioMuteStatus status;
  {
    std::unique_lock guard(lock_);
    adoptLeftoverLocked();
    const auto target = defaultInputEntryLocked();
    if (auto written = writeMarkerLocked(true); !written) {
      if (target) revertLocked(*target);
      log_("room_link.audio_mute_refused reason=marker-write error=" + logToken(written.error()));
      return std::unexpected(written.error());
    }
    if (target) applyLocked(target->entry, target->device);
    following_ = true;
    const std::weak_ptr<SelfMute> weak = weak_from_this();
    if (!inputListener_) {
      inputListener_ = hardware_->onDefaultInputChange([weak] {
        if (const auto self = weak.lock()) self->defaultInputChanged();
      });
    }
    holdTapLocked(excludePids);
    if (!outputListener_) {
      outputListener_ = hardware_->onDefaultOutputChange([weak] {
        if (const auto self = weak.lock()) self->defaultOutputChanged();
      });
    }
    status = refreshLocked();
    log_(fmt::format("room_link.audio_mute mic={} speaker={} devices={}", target ? pathWord(target->entry) : "none",
                     tap_ ? "tap" : "none", devices_.size()));
  }
  notify(status);
  return status;
}

void SelfMute::adoptLeftoverLocked() {
  if (adoptedLeftover_) return;
  adoptedLeftover_ = true;
  const auto loaded = store_.load();
  if (const auto* unreadable = std::get_if<MarkerStore::Unreadable>(&loaded)) {
    log_("room_link.audio_marker_unreadable reason=" + unreadable->reason + " action=set-aside");
    store_.setAside();
  } else if (const auto* marker = std::get_if<MuteMarker>(&loaded)) {
    for (const auto& device : marker->devices) {
      const bool known =
          std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d.uid == device.uid; });
      if (!known) devices_.push_back(device);
    }
    markerWrittenAt_ = marker->writtenDate();
    log_(fmt::format("room_link.audio_marker_adopted devices={}", marker->devices.size()));
  }
}

std::optional<SelfMute::InputTarget> SelfMute::defaultInputEntryLocked() {
  const auto device = hardware_->defaultInputDevice();
  const auto uid = device ? hardware_->uid(*device) : std::nullopt;
  if (!device || !uid) {
    log_("room_link.audio_mic_skipped reason=no-default-input");
    return std::nullopt;
  }
  for (auto& entry : devices_) {
    if (entry.uid != *uid) continue;
    MarkerDevice completed = completedLocked(entry, *device);
    InputTarget target{*device, completed, entry};
    entry = std::move(completed);
    return target;
  }
  std::vector<MarkerElement> elements;
  const auto muteIDs = hardware_->inputMuteElements(*device);
  for (const uint32_t id : muteIDs) {
    const auto value = hardware_->inputMute(*device, id);
    if (!value) {
      elements.clear();
      break;
    }
    elements.push_back({id, *value, std::nullopt});
  }
  if (elements.empty()) {
    for (const uint32_t id : hardware_->inputVolumeElements(*device)) {
      const auto value = hardware_->inputVolume(*device, id);
      if (!value) {
        elements.clear();
        break;
      }
      elements.push_back({id, std::nullopt, *value});
    }
  }
  if (elements.empty()) {
    log_("room_link.audio_mic_skipped reason=no-settable-mute-or-volume");
    return std::nullopt;
  }
  MarkerDevice entry{*uid, std::move(elements)};
  devices_.push_back(entry);
  return InputTarget{*device, std::move(entry), std::nullopt};
}

MarkerDevice SelfMute::completedLocked(const MarkerDevice& entry, AudioDeviceID device) {
  if (entry.elements.empty() || findElement(entry.elements, MarkerElement::everyElement) != nullptr) return entry;
  const bool muteKind = isMuteKind(entry);
  const auto ids = muteKind ? hardware_->inputMuteElements(device) : hardware_->inputVolumeElements(device);
  std::vector<MarkerElement> out;
  size_t skipped = 0;
  for (const uint32_t id : ids) {
    if (const auto* recorded = findElement(entry.elements, id)) {
      out.push_back(*recorded);
    } else if (muteKind) {
      if (const auto value = hardware_->inputMute(device, id)) {
        out.push_back({id, *value, std::nullopt});
      } else {
        ++skipped;
      }
    } else if (const auto value = hardware_->inputVolume(device, id)) {
      out.push_back({id, std::nullopt, *value});
    } else {
      ++skipped;
    }
  }
  for (const auto& e : entry.elements) {
    if (std::find(ids.begin(), ids.end(), e.element) == ids.end()) out.push_back(e);
  }
  if (skipped > 0) log_(fmt::format("room_link.audio_mic_partial reason=unreadable-element skipped={}", skipped));
  return MarkerDevice{entry.uid, std::move(out)};
}

std::expected<void, MarkerError> SelfMute::writeMarkerLocked(bool speakerTap) {
  const int64_t now = clock_.wallNanos();
  if (auto written = store_.write(MuteMarker::make(devices_, speakerTap, now)); !written) return written;
  markerWrittenAt_ = now;
  return {};
}

void SelfMute::revertLocked(const InputTarget& target) {
  const auto it =
      std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.uid == target.entry.uid; });
  if (it == devices_.end()) return;
  if (target.previous) {
    *it = *target.previous;
  } else {
    devices_.erase(it);
  }
}

std::vector<MarkerElement> SelfMute::elements(const MarkerDevice& entry, AudioDeviceID device,
                                              AudioHardware& hardware) {
  std::vector<MarkerElement> out;
  for (const auto& e : entry.elements) {
    if (e.element != MarkerElement::everyElement) {
      out.push_back(e);
      continue;
    }
    const auto ids = e.mute ? hardware.inputMuteElements(device) : hardware.inputVolumeElements(device);
    for (const uint32_t id : ids) out.push_back({id, e.mute, e.volume});
  }
  return out;
}

void SelfMute::applyLocked(const MarkerDevice& entry, AudioDeviceID device) {
  for (const auto& e : elements(entry, device, *hardware_)) {
    // Nothing recorded (an older marker's entry) means nothing the restore could put back.
    if (!e.mute && !e.volume) continue;
    const bool volumeKind = !e.mute.has_value();
    const auto result =
        volumeKind ? hardware_->setInputVolume(0, device, e.element) : hardware_->setInputMute(true, device, e.element);
    if (!result) {
      log_(fmt::format("room_link.audio_mic_mute_failed path={} error={}", volumeKind ? "volume" : "mute",
                       logToken(result.error())));
    }
  }
}

void SelfMute::holdTapLocked(const std::vector<int32_t>& pids) {
  std::vector<int32_t> wanted = pids;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (tap_ && wanted == tapPids_) return;
  const auto created = hardware_->createMutedGlobalTap(wanted);
  if (!created) {
    log_("room_link.audio_tap_failed error=" + logToken(created.error()));
    return;
  }
  // The old tap goes only now that the new one silences, so the sound does not come back between.
  if (tap_) hardware_->destroyTap(*tap_);
  tap_ = *created;
  tapPids_ = std::move(wanted);
}

void SelfMute::defaultInputChanged() {
  std::optional<AudioMuteStatus> status;
  {
    std::lock_guard guard(lock_);
    if (!following_) return;
    const auto target = defaultInputEntryLocked();
    if (!target) return;
    if (target->previous && *target->previous == target->entry) return;
    if (auto written = writeMarkerLocked(tap_.has_value()); !written) {
      revertLocked(*target);
      log_("room_link.audio_mic_skipped reason=marker-write trigger=default-input error=" + logToken(written.error()));
      return;
    }
    applyLocked(target->entry, target->device);
    log_(fmt::format("room_link.audio_mute_input trigger=default-input path={} devices={}", pathWord(target->entry),
                     devices_.size()));
    status = refreshLocked();
  }
  notify(*status);
}

void SelfMute::defaultOutputChanged() {
  AudioMuteStatus status;
  {
    std::lock_guard guard(lock_);
    if (!tap_) return;
    if (const auto created = hardware_->createMutedGlobalTap(tapPids_); !created) {
      log_("room_link.audio_tap_rebuild_failed trigger=default-output error=" + logToken(created.error()));
    } else {
      hardware_->destroyTap(*tap_);
      tap_ = *created;
      log_("room_link.audio_tap_rebuilt trigger=default-output");
    }
    status = refreshLocked();
  }
  notify(status);
}

AudioMuteStatus SelfMute::refreshLocked() {
  bool micMuted = false;
  for (const auto& entry : devices_) {
    if (micMuted) break;
    const auto device = hardware_->device(entry.uid);
    if (!device) continue;
    for (const auto& e : elements(entry, *device, *hardware_)) {
      if (e.mute) {
        micMuted = hardware_->inputMute(*device, e.element).value_or(false);
      } else if (e.volume) {
        const auto v = hardware_->inputVolume(*device, e.element);
        micMuted = v && std::fabs(*v) <= kSilentVolume;
      }
      if (micMuted) break;
    }
  }
  current_ = AudioMuteStatus{micMuted, tap_.has_value(), store_.exists()};
  return current_;
}

void SelfMute::releaseTapAndListeners() {
  std::optional<TapHandle> tap;
  std::shared_ptr<ListenerToken> input, output;
  {
    std::lock_guard guard(lock_);
    following_ = false;
    tap = std::exchange(tap_, std::nullopt);
    tapPids_.clear();
    input = std::exchange(inputListener_, nullptr);
    output = std::exchange(outputListener_, nullptr);
  }
  if (input) input->cancel();
  if (output) output->cancel();
  if (tap) hardware_->destroyTap(*tap);
}

void SelfMute::releaseTapKeepingMarker() {
  releaseTapAndListeners();
  AudioMuteStatus status;
  {
    std::lock_guard guard(lock_);
    status = refreshLocked();
    log_(fmt::format("room_link.audio_release speaker=back mic_muted={} marker={}", status.micMuted, status.marker));
  }
  notify(status);
}

AudioMuteStatus SelfMute::restore() {
  releaseTapAndListeners();
  AudioMuteStatus status;
  {
    std::lock_guard guard(lock_);
    adoptLeftoverLocked();
    const int64_t now = clock_.wallNanos();
    devices_ = restoreDevices(devices_, markerWrittenAt_, *hardware_, log_, now);
    if (devices_.empty()) markerWrittenAt_.reset();
    std::expected<void, MarkerError> updated;
    if (!devices_.empty()) {
      // The written time stays, so absent devices age from the mute, not from this restore.
      updated = store_.write(MuteMarker::make(devices_, false, markerWrittenAt_.value_or(now)));
    } else if (store_.exists()) {
      updated = store_.remove();
    }
    if (!updated) log_("room_link.audio_marker_update_failed error=" + logToken(updated.error()));
    status = refreshLocked();
  }
  notify(status);
  return status;
}

std::vector<MarkerDevice> SelfMute::restoreDevices(const std::vector<MarkerDevice>& devices,
                                                   std::optional<int64_t> writtenAt, AudioHardware& hardware,
                                                   const Log& log, int64_t nowNanos) {
  int64_t age = 0;
  // An age beyond the clock's range is far in the past (or future) of any retention.
  const bool expired = writtenAt && (__builtin_sub_overflow(nowNanos, *writtenAt, &age)
                                         ? *writtenAt < 0
                                         : age > absentDeviceRetentionNanos);
  size_t restored = 0, keptByPerson = 0, absent = 0, expiredCount = 0, failed = 0;
  std::vector<MarkerDevice> kept;
  for (const auto& entry : devices) {
    const auto device = hardware.device(entry.uid);
    if (!device) {
      if (expired) {
        ++expiredCount;
      } else {
        ++absent;
        kept.push_back(entry);
      }
      continue;
    }
    std::vector<MarkerElement> owed;
    for (const auto& e : elements(entry, *device, hardware)) {
      if (!e.mute) {
        const auto current = e.volume ? hardware.inputVolume(*device, e.element) : std::nullopt;
        if (!current || std::fabs(*current) > kSilentVolume) {
          ++keptByPerson;
        } else if (std::fabs(*e.volume) <= kSilentVolume) {
          ++restored;
        } else if (hardware.setInputVolume(*e.volume, *device, e.element)) {
          ++restored;
        } else {
          ++failed;
          owed.push_back(e);
        }
        continue;
      }
      if (!hardware.inputMute(*device, e.element).value_or(false)) {
        ++keptByPerson;
      } else if (*e.mute) {
        ++restored;
      } else if (hardware.setInputMute(false, *device, e.element)) {
        ++restored;
      } else {
        ++failed;
        owed.push_back(e);
      }
    }
    if (!owed.empty()) kept.push_back(MarkerDevice{entry.uid, std::move(owed)});
  }
  log(fmt::format("room_link.audio_restore restored={} kept_by_person={} absent={} expired={} failed={}", restored,
                  keptByPerson, absent, expiredCount, failed));
  return kept;
}

bool SelfMute::restoreFromMarker(const std::string& path, AudioHardware& hardware, const Log& log, int64_t nowNanos) {
  const MarkerStore store(path);
  const auto loaded = store.load();
  if (const auto* unreadable = std::get_if<MarkerStore::Unreadable>(&loaded)) {
    log("room_link.audio_marker_unreadable reason=" + unreadable->reason + " action=set-aside");
    store.setAside();
    return false;
  }
  const auto* marker = std::get_if<MuteMarker>(&loaded);
  if (marker == nullptr) return false;
  const auto written = marker->writtenDate();
  const auto remaining = restoreDevices(marker->devices, written, hardware, log, nowNanos);
  std::expected<void, MarkerError> updated;
  if (!remaining.empty()) {
    updated = store.write(MuteMarker::make(remaining, false, written.value_or(nowNanos)));
  } else if (store.exists()) {
    updated = store.remove();
  }
  if (!updated) log("room_link.audio_marker_update_failed error=" + logToken(updated.error()));
  return true;
}

}  // namespace pontiq::media
