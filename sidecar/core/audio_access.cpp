#include "sidecar/core/audio_access.h"

#include <fmt/format.h>

namespace sidecar::core {

namespace pa = platform::audio;

const std::string& describe(const SidecarError& error) {
  return error.message;
}

std::ostream& operator<<(std::ostream& os, const SidecarError& error) {
  return os << error.message;
}

std::string fourCC(int32_t status) {
  const auto u = static_cast<uint32_t>(status);
  if (auto text = printableFourCharCode(u)) return fmt::format("'{}' ({})", *text, status);
  return std::to_string(status);
}

std::expected<void, SidecarError> check(int32_t status, std::string_view what) {
  if (status == 0) return {};
  return std::unexpected(SidecarError{fmt::format("{} failed: {}", what, fourCC(status))});
}

pa::PropertyAddress propertyAddress(uint32_t selector, uint32_t scope) {
  return {selector, scope, 0};
}

namespace {

template <typename T>
std::optional<T> readValue(AudioHal& hal, ObjectID object, const pa::PropertyAddress& address,
                           std::span<const std::byte> qualifier = {}) {
  T value{};
  uint32_t size = sizeof(T);
  if (hal.getPropertyData(object, address, qualifier, size, &value) != 0 || size != sizeof(T)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint32_t> readU32(AudioHal& hal, ObjectID object, uint32_t selector, uint32_t scope) {
  return readValue<uint32_t>(hal, object, propertyAddress(selector, scope));
}

std::optional<std::string> readString(AudioHal& hal, ObjectID object, uint32_t selector, uint32_t scope) {
  std::optional<std::string> out;
  if (hal.getPropertyString(object, propertyAddress(selector, scope), out) != 0) return std::nullopt;
  return out;
}

std::optional<ObjectID> defaultDeviceID(AudioHal& hal, uint32_t selector) {
  const auto id = readU32(hal, systemObjectID, selector);
  if (!id || *id == 0) return std::nullopt;
  return *id;
}

std::optional<std::string> deviceUID(AudioHal& hal, ObjectID device) {
  return readString(hal, device, pa::selector::kDeviceUID);
}

std::optional<std::string> deviceName(AudioHal& hal, ObjectID device) {
  return readString(hal, device, pa::selector::kName);
}

std::optional<uint32_t> deviceTransportType(AudioHal& hal, ObjectID device) {
  return readU32(hal, device, pa::selector::kTransportType);
}

std::optional<double> readNominalSampleRate(AudioHal& hal, ObjectID device) {
  return readValue<double>(hal, device, propertyAddress(pa::selector::kNominalSampleRate));
}

bool isRunningSomewhere(AudioHal& hal, ObjectID device) {
  const auto v = readU32(hal, device, pa::selector::kIsRunningSomewhere);
  return v && *v != 0;
}

std::optional<std::string> printableFourCharCode(uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<uint8_t>(code >> (24 - 8 * i));
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    text[static_cast<size_t>(i)] = static_cast<char>(c);
  }
  return text;
}

std::optional<std::string> deviceDataSource(AudioHal& hal, ObjectID device, uint32_t scope) {
  const auto code = readU32(hal, device, pa::selector::kDataSource, scope);
  if (!code) return std::nullopt;
  return printableFourCharCode(*code);
}

int channelCount(AudioHal& hal, ObjectID device, uint32_t scope) {
  const auto address = propertyAddress(pa::selector::kStreamConfiguration, scope);
  uint32_t size = 0;
  if (hal.getPropertyDataSize(device, address, {}, size) != 0 || size == 0) return 0;
  std::vector<std::byte> bytes(size);
  if (hal.getPropertyData(device, address, {}, size, bytes.data()) != 0) return 0;
  bytes.resize(size);
  int channels = 0;
  for (const auto& b : pa::decodeStreamConfiguration(bytes)) channels += static_cast<int>(b.numberChannels);
  return channels;
}

std::optional<ObjectID> processObjectFor(AudioHal& hal, int32_t pid) {
  const auto object =
      readValue<ObjectID>(hal, systemObjectID, propertyAddress(pa::selector::kTranslatePIDToProcessObject),
                          std::as_bytes(std::span(&pid, 1)));
  if (!object || *object == 0) return std::nullopt;
  return *object;
}

std::expected<std::vector<ObjectID>, SidecarError> readObjectIDList(AudioHal& hal, ObjectID object, uint32_t selector,
                                                                    uint32_t scope, std::string_view what) {
  const auto address = propertyAddress(selector, scope);
  uint32_t size = 0;
  if (auto ok = check(hal.getPropertyDataSize(object, address, {}, size), fmt::format("{} size", what)); !ok) {
    return std::unexpected(ok.error());
  }
  if (size < sizeof(ObjectID)) return std::vector<ObjectID>{};
  std::vector<ObjectID> ids(size / sizeof(ObjectID));
  uint32_t ioSize = static_cast<uint32_t>(ids.size() * sizeof(ObjectID));
  if (auto ok = check(hal.getPropertyData(object, address, {}, ioSize, ids.data()), what); !ok) {
    return std::unexpected(ok.error());
  }
  return ids;
}

std::expected<std::vector<ObjectID>, SidecarError> allDeviceIDs(AudioHal& hal) {
  return readObjectIDList(hal, systemObjectID, pa::selector::kDevices, pa::scope::kGlobal, "device list");
}

std::expected<pa::StreamDescription, SidecarError> readTapFormat(AudioHal& hal, ObjectID tap) {
  pa::StreamDescription format;
  uint32_t size = sizeof format;
  int32_t status = hal.getPropertyData(tap, propertyAddress(pa::selector::kTapFormat), {}, size, &format);
  if (status == 0 && size != sizeof format) status = pa::status::kBadPropertySize;
  if (auto ok = check(status, "read tap format"); !ok) return std::unexpected(ok.error());
  return format;
}

std::expected<ObjectID, SidecarError> createTapAggregate(AudioHal& hal, const std::string& tapUUID,
                                                         const std::string& outputUID, const std::string& name,
                                                         const std::string& uid) {
  pa::AggregateDescription d;
  d.name = name;
  d.uid = uid;
  d.master = outputUID;
  d.isPrivate = true;
  d.stacked = false;
  d.tapAutoStart = true;
  d.subdevices = {outputUID};
  d.taps = {{tapUUID, true}};
  ObjectID device = 0;
  if (auto ok = check(hal.createAggregateDevice(d, device), "AudioHardwareCreateAggregateDevice"); !ok) {
    return std::unexpected(ok.error());
  }
  return device;
}

}  // namespace sidecar::core
