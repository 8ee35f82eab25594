#pragma once
// Every fact the sidecar reports to its parent, apart from audio and log lines. Each event becomes
// one JSON object with sorted keys, carried by one event frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sidecar/core/audio_recording_permission.h"

namespace sidecar::core {

enum class DeviceKind { input, output };
enum class PermissionKind { microphone, systemAudio };

enum class DeviceTransport {
  builtIn,
  aggregate,
  virtual_,
  pci,
  usb,
  firewire,
  bluetooth,
  bluetoothLE,
  hdmi,
  displayPort,
  airPlay,
  avb,
  thunderbolt,
  continuityCapture,
  unknown,
};

inline constexpr DeviceTransport kAllDeviceTransports[] = {
    DeviceTransport::builtIn,     DeviceTransport::aggregate,
    DeviceTransport::virtual_,    DeviceTransport::pci,
    DeviceTransport::usb,         DeviceTransport::firewire,
    DeviceTransport::bluetooth,   DeviceTransport::bluetoothLE,
    DeviceTransport::hdmi,        DeviceTransport::displayPort,
    DeviceTransport::airPlay,     DeviceTransport::avb,
    DeviceTransport::thunderbolt, DeviceTransport::continuityCapture,
    DeviceTransport::unknown,
};

std::string_view text(DeviceKind kind);
std::string_view text(PermissionKind kind);
std::string_view text(DeviceTransport transport);
std::optional<DeviceKind> deviceKindFromText(std::string_view text);
std::optional<PermissionKind> permissionKindFromText(std::string_view text);
std::optional<DeviceTransport> deviceTransportFromText(std::string_view text);
// From an audio device's four-character transport code; unknown codes give `unknown`.
DeviceTransport deviceTransportFromCode(uint32_t code);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

class SidecarEvent {
 public:
  struct MicActive {
    int32_t pid = 0;
    std::string app;
    std::string deviceID;
    std::string deviceName;
    std::optional<std::string> bundleID;
    bool isSelf = false;
    bool replacesPrior = false;
    friend bool operator==(const MicActive&, const MicActive&) = default;
  };
  struct MicIdle {
    std::optional<std::string> deviceID;
    friend bool operator==(const MicIdle&, const MicIdle&) = default;
  };
  struct DeviceChanged {
    DeviceKind kind = DeviceKind::output;
    std::optional<std::string> deviceID;
    std::optional<std::string> deviceName;
    std::optional<DeviceTransport> transport;
    std::optional<std::string> dataSource;
    friend bool operator==(const DeviceChanged&, const DeviceChanged&) = default;
  };
  struct PermLost {
    PermissionKind which = PermissionKind::systemAudio;
    friend bool operator==(const PermLost&, const PermLost&) = default;
  };
  struct PermStatus {
    PermissionKind which = PermissionKind::systemAudio;
    AudioRecordingPermission::State state = AudioRecordingPermission::State::unavailable;
    std::optional<std::string> holder;
    friend bool operator==(const PermStatus&, const PermStatus&) = default;
  };
  struct DisplayPower {
    bool asleep = false;
    friend bool operator==(const DisplayPower&, const DisplayPower&) = default;
  };
  struct Heartbeat {
    uint64_t seq = 0;
    uint64_t dropped = 0;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct TapHealth {
    bool ioprocRunning = false;
    uint64_t callbacks = 0;
    bool outputRunning = false;
    friend bool operator==(const TapHealth&, const TapHealth&) = default;
  };
  struct WindowBounds {
    uint64_t reqID = 0;
    std::optional<Rect> bounds;
    friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
  };

  using Value = std::variant<MicActive, MicIdle, DeviceChanged, PermLost, PermStatus, DisplayPower, Heartbeat,
                             TapHealth, WindowBounds>;

  template <typename T>
  SidecarEvent(T value) : value_(std::move(value)) {}  // NOLINT: events are made from their cases

  const Value& value() const { return value_; }
  // The event's key-value object.
  nlohmann::json jsonObject() const;
  // The object in the deterministic form; "{}" when it cannot be encoded.
  std::string jsonData() const;

  friend bool operator==(const SidecarEvent&, const SidecarEvent&) = default;

 private:
  Value value_;
};

// Sorted keys, no whitespace, slashes left alone, UTF-8; "{}" when the object cannot be encoded
// (invalid UTF-8, a number that is not finite, or something that is not an object).
std::string encodeDeterministicJSON(const nlohmann::json& object);

// The same writer for readers that expect another flavour of the same deterministic form.
struct DeterministicJSONOptions {
  bool escapeSlashes = false;  // '/' written as "\/"
  bool repairUTF8 = false;     // ill-formed text becomes U+FFFD instead of failing the object
};
// Nothing when the object cannot be encoded (a number that is not finite, something that is not an
// object, or ill-formed text unless it is to be repaired). Doubles are written in the shortest form
// that reads back; whole ones keep ".0".
std::optional<std::string> deterministicJSON(const nlohmann::json& object, const DeterministicJSONOptions& options);

}  // namespace sidecar::core
