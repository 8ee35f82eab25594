#include "pontiq/media/audio/system_audio_hardware.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "pontiq/media/screen/log_token.h"

namespace pontiq::media {

namespace hal = platform::audio;

namespace {
constexpr hal::PropertyAddress global(uint32_t selector) {
  return {selector, hal::scope::kGlobal, 0};
}

std::string newUUID() {
  std::random_device rd;
  uint8_t b[16];
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}
}  // namespace

std::string AudioHardwareError::description() const {
  return fmt::format("{} failed: {}", operation, status);
}

std::string logToken(const AudioHardwareError& error) {
  return tokenFromText(error.description());
}

SystemAudioHardware::SystemAudioHardware(std::shared_ptr<hal::AudioHal> hal, Log log)
    : hal_(std::move(hal)),
      log_(std::move(log)),
      listenerQueue_(std::make_shared<tal::base::ThreadQueue>("lab.talvane.pontiq.audio-listeners")) {}

std::optional<AudioDeviceID> SystemAudioHardware::defaultInputDevice() {
  hal::ObjectID id = 0;
  uint32_t size = sizeof id;
  if (hal_->getPropertyData(hal::kSystemObject, global(hal::selector::kDefaultInputDevice), {}, size, &id) != 0 ||
      id == 0) {
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> SystemAudioHardware::uid(AudioDeviceID device) {
  std::optional<std::string> out;
  if (hal_->getPropertyString(device, global(hal::selector::kDeviceUID), out) != 0) return std::nullopt;
  return out;
}

std::vector<AudioDeviceID> SystemAudioHardware::allDevices() {
  const auto address = global(hal::selector::kDevices);
  uint32_t size = 0;
  if (hal_->getPropertyDataSize(hal::kSystemObject, address, {}, size) != 0 || size < 4) return {};
  std::vector<AudioDeviceID> ids(size / 4, 0);
  uint32_t bytes = static_cast<uint32_t>(ids.size() * 4);
  if (hal_->getPropertyData(hal::kSystemObject, address, {}, bytes, ids.data()) != 0) return {};
  ids.resize(bytes / 4);
  return ids;
}

std::optional<AudioDeviceID> SystemAudioHardware::device(const std::string& wanted) {
  for (const AudioDeviceID id : allDevices()) {
    if (const auto u = uid(id); u && *u == wanted) return id;
  }
  return std::nullopt;
}

uint32_t SystemAudioHardware::inputChannelCount(AudioDeviceID device) {
  const hal::PropertyAddress address{hal::selector::kStreamConfiguration, hal::scope::kInput, 0};
  uint32_t size = 0;
  if (hal_->getPropertyDataSize(device, address, {}, size) != 0 || size == 0) return 0;
  std::vector<std::byte> bytes(size);
  if (hal_->getPropertyData(device, address, {}, size, bytes.data()) != 0) return 0;
  bytes.resize(size);
  uint64_t total = 0;
  for (const auto& buffer : hal::decodeStreamConfiguration(bytes)) total += buffer.numberChannels;
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

// The main element alone when it is settable; otherwise every channel, or none if any one is not.
std::vector<uint32_t> SystemAudioHardware::settableInputElements(AudioDeviceID device, uint32_t selector) {
  const auto settable = [&](uint32_t element) {
    const hal::PropertyAddress address{selector, hal::scope::kInput, element};
    bool yes = false;
    return hal_->hasProperty(device, address) && hal_->isPropertySettable(device, address, yes) == 0 && yes;
  };
  if (settable(0)) return {0};
  const uint32_t count = std::min(inputChannelCount(device), kMaxChannelElements);
  std::vector<uint32_t> elements;
  for (uint32_t e = 1; e <= count; ++e) {
    if (!settable(e)) return {};
    elements.push_back(e);
  }
  return elements;
}

std::vector<uint32_t> SystemAudioHardware::inputMuteElements(AudioDeviceID device) {
  return settableInputElements(device, hal::selector::kMute);
}

std::vector<uint32_t> SystemAudioHardware::inputVolumeElements(AudioDeviceID device) {
  return settableInputElements(device, hal::selector::kVolumeScalar);
}

std::optional<bool> SystemAudioHardware::inputMute(AudioDeviceID device, uint32_t element) {
  uint32_t value = 0;
  uint32_t size = sizeof value;
  if (hal_->getPropertyData(device, {hal::selector::kMute, hal::scope::kInput, element}, {}, size, &value) != 0) {
    return std::nullopt;
  }
  return value != 0;
}

std::expected<void, AudioHardwareError> SystemAudioHardware::setInputMute(bool on, AudioDeviceID device,
                                                                          uint32_t element) {
  const uint32_t value = on ? 1 : 0;
  if (const auto s =
          hal_->setPropertyData(device, {hal::selector::kMute, hal::scope::kInput, element}, sizeof value, &value);
      s != 0) {
    return std::unexpected(AudioHardwareError{"set input mute", s});
  }
  return {};
}

std::optional<float> SystemAudioHardware::inputVolume(AudioDeviceID device, uint32_t element) {
  float value = 0;
  uint32_t size = sizeof value;
  if (hal_->getPropertyData(device, {hal::selector::kVolumeScalar, hal::scope::kInput, element}, {}, size, &value) !=
      0) {
    return std::nullopt;
  }
  return value;
}

std::expected<void, AudioHardwareError> SystemAudioHardware::setInputVolume(float volume, AudioDeviceID device,
                                                                            uint32_t element) {
  // NaN also becomes 0.
  const float value = volume > 1 ? 1.0f : (volume > 0 ? volume : 0.0f);
  if (const auto s = hal_->setPropertyData(device, {hal::selector::kVolumeScalar, hal::scope::kInput, element},
                                           sizeof value, &value);
      s != 0) {
    return std::unexpected(AudioHardwareError{"set input volume", s});
  }
  return {};
}

std::expected<TapHandle, AudioHardwareError> SystemAudioHardware::createMutedGlobalTap(
    const std::vector<int32_t>& sparedPids) {
  std::vector<hal::ObjectID> processes;
  for (const int32_t pid : sparedPids) {
    hal::ObjectID process = 0;
    uint32_t size = sizeof process;
    const auto qualifier = std::as_bytes(std::span(&pid, 1));
    if (hal_->getPropertyData(hal::kSystemObject, global(hal::selector::kTranslatePIDToProcessObject), qualifier, size,
                              &process) == 0 &&
        process != 0) {
      processes.push_back(process);
    }
  }
  if (processes.size() < sparedPids.size()) {
    log_(fmt::format("room_link.audio_tap_exclude unresolved={} resolved={}", sparedPids.size() - processes.size(),
                     processes.size()));
  }
  hal::TapDescription tap;
  tap.mixdown = hal::TapDescription::Mixdown::stereo;
  tap.processes = processes;
  tap.name = "lab.talvane.pontiq.self-mute";
  tap.isPrivate = true;
  tap.muteBehavior = hal::TapDescription::MuteBehavior::muted;
  tap.uuid = newUUID();
  hal::ObjectID tapID = 0;
  if (const auto s = hal_->createProcessTap(tap, tapID); s != 0) {
    return std::unexpected(AudioHardwareError{"AudioHardwareCreateProcessTap", s});
  }
  hal::ObjectID output = 0;
  uint32_t size = sizeof output;
  std::optional<std::string> outputUID;
  if (hal_->getPropertyData(hal::kSystemObject, global(hal::selector::kDefaultOutputDevice), {}, size, &output) != 0 ||
      output == 0 || !(outputUID = uid(output))) {
    hal_->destroyProcessTap(tapID);
    return std::unexpected(AudioHardwareError{"default output device", hal::status::kBadDevice});
  }
  hal::AggregateDescription aggregate;
  aggregate.name = "talvane-pontiq-self-mute";
  aggregate.uid = "lab.talvane.pontiq.self-mute." + newUUID();
  aggregate.master = *outputUID;
  aggregate.isPrivate = true;
  aggregate.stacked = false;
  aggregate.tapAutoStart = true;
  aggregate.subdevices = {*outputUID};
  aggregate.taps = {{tap.uuid, true}};
  hal::ObjectID aggregateID = 0;
  if (const auto s = hal_->createAggregateDevice(aggregate, aggregateID); s != 0) {
    hal_->destroyProcessTap(tapID);
    return std::unexpected(AudioHardwareError{"AudioHardwareCreateAggregateDevice", s});
  }
  hal::IOProcID proc = 0;
  // The tapped audio is not used: the tap exists only to silence.
  const auto s = hal_->createIOProcID(
      aggregateID, [](auto&&...) {}, proc);
  if (s != 0 || proc == 0) {
    hal_->destroyAggregateDevice(aggregateID);
    hal_->destroyProcessTap(tapID);
    return std::unexpected(AudioHardwareError{"AudioDeviceCreateIOProcIDWithBlock", s});
  }
  if (const auto started = hal_->deviceStart(aggregateID, proc); started != 0) {
    hal_->destroyIOProcID(aggregateID, proc);
    hal_->destroyAggregateDevice(aggregateID);
    hal_->destroyProcessTap(tapID);
    return std::unexpected(AudioHardwareError{"AudioDeviceStart", started});
  }
  std::lock_guard guard(lock_);
  const uint64_t id = nextTapID_++;
  taps_[id] = {tapID, aggregateID, proc};
  return TapHandle{id};
}

void SystemAudioHardware::destroyTap(TapHandle handle) {
  LiveTap tap;
  {
    std::lock_guard guard(lock_);
    const auto it = taps_.find(handle.id);
    if (it == taps_.end()) return;
    tap = it->second;
    taps_.erase(it);
  }
  hal_->deviceStop(tap.aggregateID, tap.procID);
  hal_->destroyIOProcID(tap.aggregateID, tap.procID);
  hal_->destroyAggregateDevice(tap.aggregateID);
  hal_->destroyProcessTap(tap.tapID);
}

std::shared_ptr<ListenerToken> SystemAudioHardware::listen(uint32_t selector, std::function<void()> handler) {
  const auto address = global(selector);
  hal::ListenerID id = 0;
  const auto s = hal_->addPropertyListener(
      hal::kSystemObject, address, *listenerQueue_,
      [handler = std::move(handler)](std::span<const hal::PropertyAddress>) { handler(); }, id);
  if (s != 0) {
    log_(fmt::format("room_link.audio_listener_failed selector={}", selector));
    return nullptr;
  }
  return std::make_shared<ListenerToken>([hal = hal_, queue = listenerQueue_, address, id] {
    (void)hal->removePropertyListener(hal::kSystemObject, address, id);
  });
}

std::shared_ptr<ListenerToken> SystemAudioHardware::onDefaultInputChange(std::function<void()> handler) {
  return listen(hal::selector::kDefaultInputDevice, std::move(handler));
}

std::shared_ptr<ListenerToken> SystemAudioHardware::onDefaultOutputChange(std::function<void()> handler) {
  return listen(hal::selector::kDefaultOutputDevice, std::move(handler));
}

}  // namespace pontiq::media
