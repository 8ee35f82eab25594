#pragma once
// What the camera side channel hands the take manifest, and the states it reports while it runs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/camera/camera_system.h"

namespace tal::screen {

// The `camera` object of take.json.
struct CameraSummary {
  std::string file = "camera.mov";
  int64_t offsetMs = 0;
  int64_t width = 1280;
  int64_t height = 720;
  int64_t fps = 30;
  std::optional<std::string> device;  // the camera's kind: "built-in", "external"…

  bool operator==(const CameraSummary&) const = default;
};

// A camera with its kind, as the camera layer reports it.
using CameraDeviceInfo = platform::camera::CameraDeviceInfo;

// The camera recorder's state as handed to its state callback.
struct CameraRecorderState {
  struct Recording {
    std::optional<CameraDeviceInfo> device;
    bool operator==(const Recording&) const = default;
  };
  struct Lost {
    std::string reason;  // "camera-denied", "camera-stalled"…
    bool operator==(const Lost&) const = default;
  };
  struct Resumed {
    std::optional<CameraDeviceInfo> device;
    bool operator==(const Resumed&) const = default;
  };
  std::variant<Recording, Lost, Resumed> value;
  bool operator==(const CameraRecorderState&) const = default;
};

}  // namespace tal::screen
