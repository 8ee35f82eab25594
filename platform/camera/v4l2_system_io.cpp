// The kernel side of the V4L2 camera layer: libv4l2 for the device calls (it converts the picture
// formats a camera sends compressed), sysfs and /dev/v4l for names, udev for hot-plug.

#include <fcntl.h>
#include <libudev.h>
#include <libv4l2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/camera/v4l2_camera_system.h"

namespace platform::camera {

namespace {

namespace fs = std::filesystem;

class SystemV4l2Io final : public V4l2Io {
 public:
  SystemV4l2Io() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SystemV4l2Io() override {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  std::vector<std::string> nodes() override {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
      char* end = nullptr;
      const long n = std::strtol(name.c_str() + 5, &end, 10);
      if (end == nullptr || *end != '\0') continue;
      found.emplace_back(n, e.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  std::optional<std::string> linkName(std::string_view dir, const std::string& node) override {
    std::error_code ec;
    const fs::path target = fs::canonical(node, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path("/dev/v4l") / dir, ec)) {
      std::error_code ec2;
      if (fs::canonical(e.path(), ec2) == target && !ec2) names.push_back(e.path().filename().string());
    }
    if (names.empty()) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names.front();
  }

  std::optional<std::string> usbRemovable(const std::string& node) override {
    // /sys/class/video4linux/videoN/device is the interface; the USB device above it carries the port's
    // "removable" attribute.
    std::error_code ec;
    fs::path p = fs::canonical(fs::path("/sys/class/video4linux") / fs::path(node).filename() / "device", ec);
    if (ec || p.string().find("/usb") == std::string::npos) return std::nullopt;
    for (; p.has_parent_path() && p != p.root_path(); p = p.parent_path()) {
      std::ifstream in(p / "removable");
      std::string value;
      if (in && std::getline(in, value) && fs::exists(p / "idVendor", ec)) return value;
    }
    return std::string("unknown");
  }

  int open(const std::string& node) override {
    const int fd = v4l2_open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  void close(int fd) override { v4l2_close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do {
      r = v4l2_ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
  }
  void* mmap(int fd, size_t length, int64_t offset) override {
    void* p = v4l2_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
  }
  void munmap(void* address, size_t length) override { v4l2_munmap(address, length); }

  Wait wait(int fd, int timeoutMs) override {
    startMonitor();
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {monitorFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    Wait w;
    const int r = ::poll(fds, fd >= 0 ? 3 : 2, timeoutMs);
    if (r <= 0) return w;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)::read(wakeFd_, &v, sizeof v);
      w.woken = true;
    }
    if (monitorFd_ >= 0 && (fds[1].revents & POLLIN)) {
      while (udev_device* d = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(d);
        const char* node = udev_device_get_devnode(d);
        if (action != nullptr && node != nullptr && std::string_view(action) == "add") w.added.emplace_back(node);
        udev_device_unref(d);
      }
    }
    if (fd >= 0) {
      w.error = (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      w.readable = (fds[2].revents & POLLIN) != 0;
    }
    return w;
  }

  void wake() override {
    const uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
  }

  uint64_t nowNanos() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }

 private:
  // The hot-plug monitor, made at the first wait: discovery alone never needs it.
  void startMonitor() {
    if (udev_ != nullptr) return;
    udev_ = udev_new();
    if (udev_ == nullptr) return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr) return;
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "video4linux", nullptr);
    if (udev_monitor_enable_receiving(monitor_) < 0) return;
    monitorFd_ = udev_monitor_get_fd(monitor_);
  }

  int wakeFd_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int monitorFd_ = -1;
};

}  // namespace

std::shared_ptr<V4l2Io> makeSystemV4l2Io() { return std::make_shared<SystemV4l2Io>(); }

}  // namespace platform::camera
