#pragma once
// Typed access to the audio hardware shared by the capture engine, tap health and the microphone
// monitor: property readers, status texts, pid-to-process translation, the tap's stream format
// and the private aggregate device that carries a process tap. Stateless; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_hal.h"

namespace sidecar::core {

using platform::audio::AudioHal;
using platform::audio::ObjectID;

// Every hardware failure of the sidecar: "<what> failed: <status>".
struct SidecarError {
  std::string message;
  friend bool operator==(const SidecarError&, const SidecarError&) = default;
};
const std::string& describe(const SidecarError& error);
std::ostream& operator<<(std::ostream& os, const SidecarError& error);

inline constexpr ObjectID systemObjectID = platform::audio::kSystemObject;
inline constexpr std::string_view sidecarAggregateUIDPrefix = "com.talvane.desktop.sidecar.agg.";

// 'nope' (1852797029) when all four bytes are printable, else the decimal value.
std::string fourCC(int32_t status);
std::expected<void, SidecarError> check(int32_t status, std::string_view what);
platform::audio::PropertyAddress propertyAddress(uint32_t selector, uint32_t scope = platform::audio::scope::kGlobal);

// Readers answer nothing (or false) when the hardware call fails; they never log.
std::optional<uint32_t> readU32(AudioHal& hal, ObjectID object, uint32_t selector,
                                uint32_t scope = platform::audio::scope::kGlobal);
std::optional<std::string> readString(AudioHal& hal, ObjectID object, uint32_t selector,
                                      uint32_t scope = platform::audio::scope::kGlobal);
// Object 0 counts as no default device.
std::optional<ObjectID> defaultDeviceID(AudioHal& hal, uint32_t selector);
std::optional<std::string> deviceUID(AudioHal& hal, ObjectID device);
std::optional<std::string> deviceName(AudioHal& hal, ObjectID device);
std::optional<uint32_t> deviceTransportType(AudioHal& hal, ObjectID device);
std::optional<double> readNominalSampleRate(AudioHal& hal, ObjectID device);
bool isRunningSomewhere(AudioHal& hal, ObjectID device);
std::optional<std::string> deviceDataSource(AudioHal& hal, ObjectID device, uint32_t scope);
std::optional<std::string> printableFourCharCode(uint32_t code);
// Channels of the device's streams in `scope`; 0 when unknown.
int channelCount(AudioHal& hal, ObjectID device, uint32_t scope);
std::optional<ObjectID> processObjectFor(AudioHal& hal, int32_t pid);

std::expected<std::vector<ObjectID>, SidecarError> readObjectIDList(AudioHal& hal, ObjectID object, uint32_t selector,
                                                                    uint32_t scope, std::string_view what);
std::expected<std::vector<ObjectID>, SidecarError> allDeviceIDs(AudioHal& hal);
std::expected<platform::audio::StreamDescription, SidecarError> readTapFormat(AudioHal& hal, ObjectID tap);

// A private aggregate device following the clock of `outputUID` and carrying the tap, with drift
// compensation on the tap.
std::expected<ObjectID, SidecarError> createTapAggregate(AudioHal& hal, const std::string& tapUUID,
                                                         const std::string& outputUID, const std::string& name,
                                                         const std::string& uid);

}  // namespace sidecar::core
