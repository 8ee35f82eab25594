#pragma once
// Cameras: which exist, which is the default, whether this process may use them, and one opened
// camera that delivers frames and says when it runs or is lost. The recorder reaches the hardware
// only through these two interfaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/video/pixel_buffer.h"

namespace platform::camera {

struct CameraDeviceInfo {
  std::string uniqueID;
  std::string name;
  std::string kind;  // "built-in", "continuity", "desk-view", "external" or "other"
  bool operator==(const CameraDeviceInfo&) const = default;
};

enum class CameraAuthorization { granted, notDetermined, denied, restricted };
std::string_view rawValue(CameraAuthorization a);

// One captured frame: its host-clock time and the picture, shared and never copied.
struct CameraFrame {
  uint64_t hostNs = 0;
  std::shared_ptr<const video::PixelBuffer> sample;
};

struct CameraRunning {
  uint64_t atNs = 0;
  bool operator==(const CameraRunning&) const = default;
};
struct CameraLost {
  uint64_t atNs = 0;
  std::string reason;  // "camera-not-found", "camera-error" or "camera-disconnected"
  bool operator==(const CameraLost&) const = default;
};
using CameraSourceEvent = std::variant<CameraRunning, CameraFrame, CameraLost>;
using CameraEventHandler = std::function<void(CameraSourceEvent)>;

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  // Begins opening; events follow on the source's own threads. Called once.
  virtual void start(CameraEventHandler handler) = 0;
  // Ends delivery and returns once capture has stopped; events after it are dropped. A second
  // call returns at once. Never called from the source's own threads.
  virtual void stop() = 0;
  // The opened device, once it is resolved.
  virtual std::optional<CameraDeviceInfo> device() const = 0;
};

class CameraSystem {
 public:
  virtual ~CameraSystem() = default;
  virtual std::vector<CameraDeviceInfo> discoverDevices() = 0;
  virtual std::optional<std::string> defaultDeviceID() = 0;
  virtual CameraAuthorization authorization() = 0;
  // The completion may run on any thread.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
  // "default" (exactly) for the default device, otherwise a unique ID. Not yet started.
  virtual std::shared_ptr<CameraSource> makeSource(const std::string& device) = 0;
};

// The fixed values a source aims for.
inline constexpr int kPreferredWidth = 1280;
inline constexpr int kPreferredHeight = 720;
inline constexpr int64_t kReattachAfterErrorNs = 1'000'000'000;

}  // namespace platform::camera
