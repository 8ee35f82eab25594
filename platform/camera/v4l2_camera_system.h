#pragma once
// Cameras on Video4Linux2. The rules, in one place:
// - capture nodes are the /dev/video* nodes with the video-capture capability, in node order; the
//   default camera is the first;
// - a camera's unique ID is its node's name under /dev/v4l/by-id, else under /dev/v4l/by-path,
//   else the node itself; its name is the driver's card name; its kind is "built-in" for a USB
//   camera on a port the system marks fixed, "external" for any other USB camera, else "other";
// - authorization is "denied" when a capture node refuses this user (EACCES/EPERM), else
//   "granted": there is no camera consent to ask for, so an access request answers the same;
// - a source opens 1280×720, NV12 when the camera offers it, else YUYV or a picture format
//   libv4l2 converts to planar 4:2:0, both converted to NV12 ('420v'); 1/30 s when the camera
//   lists it; buffers stamped with the monotonic clock already carry host time, others are
//   stamped when dequeued;
// - a vanished device (ENODEV, POLLERR) is lost as "camera-disconnected" and re-attached when
//   hot-plug announces a node with the same unique ID; an I/O error (EIO) is lost as
//   "camera-error" and re-attached 1 s later.
//
// Every kernel call goes through V4l2Io, so the rules run against a scripted device in tests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camera/camera_system.h"

namespace platform::camera {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // "/dev/videoN" nodes, in node order.
  virtual std::vector<std::string> nodes() = 0;
  // The name of the entry under /dev/v4l/<dir> ("by-id", "by-path") that leads to the node.
  virtual std::optional<std::string> linkName(std::string_view dir, const std::string& node) = 0;
  // For a node on a USB device: its port's "removable" attribute ("fixed", "removable",
  // "unknown"); nothing when the node is not on USB.
  virtual std::optional<std::string> usbRemovable(const std::string& node) = 0;

  virtual int open(const std::string& node) = 0;  // a descriptor, or −errno
  virtual void close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;  // 0, or −errno
  virtual void* mmap(int fd, size_t length, int64_t offset) = 0;    // null on failure
  virtual void munmap(void* address, size_t length) = 0;

  // Waits for the device (fd, or −1 for none), a hot-plug announcement or wake(), at most
  // timeoutMs. Nodes added since the last wait come back in `added`.
  struct Wait {
    bool readable = false;  // a buffer is ready
    bool error = false;     // POLLERR or POLLHUP on the device
    bool woken = false;
    std::vector<std::string> added;
  };
  virtual Wait wait(int fd, int timeoutMs) = 0;
  // Ends a wait in progress (or the next one); callable from any thread.
  virtual void wake() = 0;
  // Host time, CLOCK_MONOTONIC nanoseconds.
  virtual uint64_t nowNanos() = 0;
};

// The kernel through libv4l2, hot-plug through a udev monitor of "video4linux".
std::shared_ptr<V4l2Io> makeSystemV4l2Io();

// "built-in", "external" or "other" from a node's USB port attribute.
std::string v4l2Kind(const std::optional<std::string>& usbRemovable);

// `io` makes one wait-and-wake channel per source: each source takes its own from `ioFactory`.
class V4l2CameraSystem final : public CameraSystem {
 public:
  using IoFactory = std::function<std::shared_ptr<V4l2Io>()>;
  explicit V4l2CameraSystem(IoFactory ioFactory = makeSystemV4l2Io);

  std::vector<CameraDeviceInfo> discoverDevices() override;
  std::optional<std::string> defaultDeviceID() override;
  CameraAuthorization authorization() override;
  void requestAccess(std::function<void(bool granted)> completion) override;
  std::shared_ptr<CameraSource> makeSource(const std::string& device) override;

 private:
  IoFactory ioFactory_;
};

}  // namespace platform::camera
