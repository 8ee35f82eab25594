#pragma once
// A deterministic camera system for tests: scripted devices, default and authorization; sources
// that run, deliver frames of any size and get lost on the scheduler's virtual time; unplugging,
// replugging and session errors on demand.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/camera/camera_system.h"

namespace platform::camera {

struct SimCameraDevice {
  CameraDeviceInfo info;
  int width = kPreferredWidth;
  int height = kPreferredHeight;
  int64_t frameIntervalNs = 33'333'333;
  bool delivers = true;      // false: the source runs but no frame ever comes
  bool attachFails = false;  // opening cannot attach the device: lost "camera-error"
};

class SimCameraSystem final : public CameraSystem {
 public:
  // Sources do their opening and notification work on `control` and deliver frames on `frames`;
  // host times are the clock's monotonic nanoseconds.
  SimCameraSystem(tal::base::SerialQueue& control, tal::base::SerialQueue& frames, const tal::base::Clock& clock);
  ~SimCameraSystem() override;

  void setDevices(std::vector<SimCameraDevice> devices);
  void setDefaultDeviceID(std::optional<std::string> id);
  void setAuthorization(CameraAuthorization a);
  void setAccessAnswer(bool granted);

  // The device goes away: its open sources report "camera-disconnected" and wait for it.
  void unplug(const std::string& uniqueID);
  // The device (back) in the list: sources waiting for its unique ID deliver again, without an event.
  void plug(SimCameraDevice device);
  // The capture session of every source open on this device fails: "camera-error", then a new
  // attempt 1 s later.
  void sessionError(const std::string& uniqueID);

  int sourcesMade() const;
  int accessRequests() const;

  std::vector<CameraDeviceInfo> discoverDevices() override;
  std::optional<std::string> defaultDeviceID() override;
  CameraAuthorization authorization() override;
  void requestAccess(std::function<void(bool granted)> completion) override;
  std::shared_ptr<CameraSource> makeSource(const std::string& device) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::camera
