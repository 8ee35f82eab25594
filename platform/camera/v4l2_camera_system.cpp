#include "platform/camera/v4l2_camera_system.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform::camera {

namespace {

constexpr int kBufferCount = 4;
constexpr int kPoolSize = 8;  // pictures alive downstream at once; more are dropped at the camera

struct Node {
  std::string path;
  CameraDeviceInfo info;
};

uint32_t captureCaps(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

std::string uniqueIDOf(V4l2Io& io, const std::string& node) {
  if (auto id = io.linkName("by-id", node)) return *id;
  if (auto path = io.linkName("by-path", node)) return *path;
  return node;
}

// The capture nodes in node order; `refused` tells whether some node refused this user.
std::vector<Node> captureNodes(V4l2Io& io, bool* refused = nullptr) {
  std::vector<Node> out;
  for (const auto& path : io.nodes()) {
    const int fd = io.open(path);
    if (fd < 0) {
      if ((fd == -EACCES || fd == -EPERM) && refused != nullptr) *refused = true;
      continue;
    }
    v4l2_capability cap{};
    const int r = io.ioctl(fd, VIDIOC_QUERYCAP, &cap);
    io.close(fd);
    if (r < 0 || (captureCaps(cap) & V4L2_CAP_VIDEO_CAPTURE) == 0) continue;
    const char* card = reinterpret_cast<const char*>(cap.card);
    out.push_back(Node{path, CameraDeviceInfo{uniqueIDOf(io, path), std::string(card, strnlen(card, sizeof cap.card)),
                                              v4l2Kind(io.usbRemovable(path))}});
  }
  return out;
}

// a/b compared with c/d, all positive.
int compareFractions(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  const uint64_t l = a * d, r = c * b;
  return l < r ? -1 : (l > r ? 1 : 0);
}

// Whether the camera lists 1/30 s for this format and size.
bool listsThirtyFPS(V4l2Io& io, int fd, uint32_t fourcc, uint32_t width, uint32_t height) {
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = fourcc;
    e.width = width;
    e.height = height;
    if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) return false;
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (e.discrete.numerator > 0 && e.discrete.denominator > 0 &&
          compareFractions(e.discrete.numerator, e.discrete.denominator, 1, 30) == 0) {
        return true;
      }
    } else {
      const auto& s = e.stepwise;
      if (s.min.denominator == 0 || s.max.denominator == 0) return false;
      return compareFractions(s.min.numerator, s.min.denominator, 1, 30) <= 0 &&
             compareFractions(1, 30, s.max.numerator, s.max.denominator) <= 0;
    }
  }
  return false;
}

void copyNV12(const uint8_t* src, size_t bpl, video::PixelBuffer& dst) {
  const int w = dst.width(), h = dst.height();
  for (int y = 0; y < h; ++y) std::memcpy(dst.row(0, y).data(), src + static_cast<size_t>(y) * bpl, static_cast<size_t>(w));
  const uint8_t* uv = src + bpl * static_cast<size_t>(h);
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(dst.row(1, y).data(), uv + static_cast<size_t>(y) * bpl, static_cast<size_t>(w));
  }
}

void convertYUYV(const uint8_t* src, size_t bpl, video::PixelBuffer& dst) {
  const int w = dst.width(), h = dst.height();
  for (int y = 0; y < h; y += 2) {
    const uint8_t* r0 = src + static_cast<size_t>(y) * bpl;
    const uint8_t* r1 = r0 + bpl;
    uint8_t* y0 = dst.row(0, y).data();
    uint8_t* y1 = dst.row(0, y + 1).data();
    uint8_t* uv = dst.row(1, y / 2).data();
    for (int x = 0; x < w; x += 2) {
      const size_t i = static_cast<size_t>(x) * 2;
      y0[x] = r0[i];
      y0[x + 1] = r0[i + 2];
      y1[x] = r1[i];
      y1[x + 1] = r1[i + 2];
      // 4:2:2 to 4:2:0: the two rows' chroma averaged.
      uv[x] = static_cast<uint8_t>((r0[i + 1] + r1[i + 1] + 1) / 2);
      uv[x + 1] = static_cast<uint8_t>((r0[i + 3] + r1[i + 3] + 1) / 2);
    }
  }
}

void convertYU12(const uint8_t* src, size_t bpl, video::PixelBuffer& dst) {
  const int w = dst.width(), h = dst.height();
  for (int y = 0; y < h; ++y) std::memcpy(dst.row(0, y).data(), src + static_cast<size_t>(y) * bpl, static_cast<size_t>(w));
  const size_t cbpl = bpl / 2;
  const uint8_t* u = src + bpl * static_cast<size_t>(h);
  const uint8_t* v = u + cbpl * static_cast<size_t>(h / 2);
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* uv = dst.row(1, y).data();
    for (int x = 0; x < w / 2; ++x) {
      uv[2 * x] = u[static_cast<size_t>(y) * cbpl + static_cast<size_t>(x)];
      uv[2 * x + 1] = v[static_cast<size_t>(y) * cbpl + static_cast<size_t>(x)];
    }
  }
}

size_t bytesNeeded(uint32_t fourcc, size_t bpl, int height) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
      return bpl * static_cast<size_t>(height);
    default:  // NV12 and YU12: a luma plane and half as much chroma
      return bpl * static_cast<size_t>(height) * 3 / 2;
  }
}

class V4l2CameraSource final : public CameraSource, public std::enable_shared_from_this<V4l2CameraSource> {
 public:
  V4l2CameraSource(std::shared_ptr<V4l2Io> io, std::string requested)
      : io_(std::move(io)), requested_(std::move(requested)) {}

  // The capture thread holds the source, so this runs once it has ended (or never started); on
  // that thread itself when it let go last.
  ~V4l2CameraSource() override {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void start(CameraEventHandler handler) override {
    std::lock_guard lock(mu_);
    if (stopped_ || thread_.joinable()) return;
    deliver_ = std::move(handler);
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      const bool was = stopped_;
      stopped_ = true;
      deliver_ = nullptr;
      if (was) return;
    }
    io_->wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::optional<CameraDeviceInfo> device() const override {
    std::lock_guard lock(mu_);
    return device_;
  }

 private:
  enum class Phase { streaming, waitingForDevice, retrying };
  struct Mapped {
    void* address = nullptr;
    size_t length = 0;
  };

  bool isStopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  void send(CameraSourceEvent event) {
    CameraEventHandler handler;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || !deliver_) return;
      handler = deliver_;
    }
    handler(std::move(event));
  }

  void run() {
    if (isStopped()) return;
    auto nodes = captureNodes(*io_);
    std::optional<Node> node;
    if (requested_ == "default") {
      if (!nodes.empty()) node = nodes.front();
    } else {
      for (auto& n : nodes) {
        if (n.info.uniqueID == requested_) {
          node = n;
          break;
        }
      }
    }
    if (!node) {
      send(CameraLost{io_->nowNanos(), "camera-not-found"});
      return;
    }
    uniqueID_ = node->info.uniqueID;
    {
      std::lock_guard lock(mu_);
      device_ = node->info;
    }
    if (!attach(node->path)) {
      send(CameraLost{io_->nowNanos(), "camera-error"});
      return;
    }
    send(CameraRunning{io_->nowNanos()});

    Phase phase = Phase::streaming;
    uint64_t retryAt = 0;
    while (!isStopped()) {
      int timeoutMs = 1000;
      if (phase == Phase::retrying) {
        const uint64_t now = io_->nowNanos();
        timeoutMs = retryAt > now ? static_cast<int>((retryAt - now + 999'999) / 1'000'000) : 0;
      }
      const auto w = io_->wait(phase == Phase::streaming ? fd_ : -1, timeoutMs);
      if (isStopped()) break;
      if (phase == Phase::waitingForDevice) {
        for (const auto& added : w.added) {
          if (uniqueIDOf(*io_, added) != *uniqueID_) continue;
          if (attach(added)) {
            phase = Phase::streaming;  // frames arriving again are the sign of recovery
            break;
          }
        }
        continue;
      }
      if (phase == Phase::retrying) {
        if (io_->nowNanos() < retryAt) continue;
        phase = Phase::waitingForDevice;
        for (const auto& n : captureNodes(*io_)) {
          if (n.info.uniqueID == *uniqueID_ && attach(n.path)) {
            phase = Phase::streaming;
            break;
          }
        }
        continue;
      }
      if (w.error) {
        lose(phase, retryAt, -ENODEV);
      } else if (w.readable) {
        if (int r = dequeue(); r < 0) lose(phase, retryAt, r);
      }
    }
    detach();
  }

  void lose(Phase& phase, uint64_t& retryAt, int error) {
    detach();
    if (error == -ENODEV || error == -ENXIO) {
      phase = Phase::waitingForDevice;
      send(CameraLost{io_->nowNanos(), "camera-disconnected"});
    } else {
      const uint64_t now = io_->nowNanos();
      phase = Phase::retrying;
      retryAt = now + static_cast<uint64_t>(kReattachAfterErrorNs);
      send(CameraLost{now, "camera-error"});
    }
  }

  bool attach(const std::string& path) {
    detach();
    fd_ = io_->open(path);
    if (fd_ < 0) return false;
    if (!configure()) {
      detach();
      return false;
    }
    return true;
  }

  bool configure() {
    std::vector<uint32_t> formats;
    for (uint32_t i = 0; i < 64; ++i) {
      v4l2_fmtdesc d{};
      d.index = i;
      d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (io_->ioctl(fd_, VIDIOC_ENUM_FMT, &d) < 0) break;
      formats.push_back(d.pixelformat);
    }
    const auto offers = [&](uint32_t f) { return std::find(formats.begin(), formats.end(), f) != formats.end(); };
    uint32_t fourcc = 0;
    for (uint32_t f : {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV420}) {
      if (offers(f)) {
        fourcc = f;
        break;
      }
    }
    if (fourcc == 0) return false;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = kPreferredWidth;
    f.fmt.pix.height = kPreferredHeight;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    if (io_->ioctl(fd_, VIDIOC_S_FMT, &f) < 0 || f.fmt.pix.pixelformat != fourcc) return false;
    const int width = static_cast<int>(f.fmt.pix.width), height = static_cast<int>(f.fmt.pix.height);
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || width > 8192 || height > 8192) return false;
    const size_t minBpl = static_cast<size_t>(width) * (fourcc == V4L2_PIX_FMT_YUYV ? 2 : 1);
    bytesPerLine_ = std::max<size_t>(f.fmt.pix.bytesperline, minBpl);
    fourcc_ = fourcc;
    if (listsThirtyFPS(*io_, fd_, fourcc, f.fmt.pix.width, f.fmt.pix.height)) {
      v4l2_streamparm p{};
      p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      p.parm.capture.timeperframe.numerator = 1;
      p.parm.capture.timeperframe.denominator = 30;
      (void)io_->ioctl(fd_, VIDIOC_S_PARM, &p);  // a camera that will not is left at its own rate
    }
    if (!pool_ || pool_->width() != width || pool_->height() != height) {
      pool_ = video::PixelBufferPool::make(video::PixelFormat::k420v, width, height, kPoolSize);
    }
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (io_->ioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count < 1) return false;
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (io_->ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return false;
      void* address = io_->mmap(fd_, b.length, b.m.offset);
      if (address == nullptr) return false;
      mapped_.push_back(Mapped{address, b.length});
      if (io_->ioctl(fd_, VIDIOC_QBUF, &b) < 0) return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io_->ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return false;
    streaming_ = true;
    return true;
  }

  void detach() {
    if (fd_ < 0) return;
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      (void)io_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (const auto& m : mapped_) io_->munmap(m.address, m.length);
    mapped_.clear();
    io_->close(fd_);
    fd_ = -1;
  }

  // Takes every ready buffer; 0, or the error that ended capture.
  int dequeue() {
    for (;;) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      const int r = io_->ioctl(fd_, VIDIOC_DQBUF, &b);
      if (r == -EAGAIN || r == -EINTR) return 0;
      if (r < 0) return r;
      uint64_t hostNs;
      if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
          (b.timestamp.tv_sec != 0 || b.timestamp.tv_usec != 0)) {
        hostNs = static_cast<uint64_t>(b.timestamp.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(b.timestamp.tv_usec) * 1000u;
      } else {
        hostNs = io_->nowNanos();
      }
      std::shared_ptr<video::PixelBuffer> picture;
      if (b.index < mapped_.size() && (b.flags & V4L2_BUF_FLAG_ERROR) == 0 &&
          b.bytesused >= bytesNeeded(fourcc_, bytesPerLine_, pool_->height()) && b.bytesused <= mapped_[b.index].length) {
        picture = pool_->create();  // none while every pooled picture is still held downstream: dropped
        if (picture) {
          const auto* src = static_cast<const uint8_t*>(mapped_[b.index].address);
          if (fourcc_ == V4L2_PIX_FMT_NV12) {
            copyNV12(src, bytesPerLine_, *picture);
          } else if (fourcc_ == V4L2_PIX_FMT_YUYV) {
            convertYUYV(src, bytesPerLine_, *picture);
          } else {
            convertYU12(src, bytesPerLine_, *picture);
          }
        }
      }
      if (int q = io_->ioctl(fd_, VIDIOC_QBUF, &b); q < 0) return q;
      if (picture) send(CameraFrame{hostNs, std::move(picture)});
    }
  }

  const std::shared_ptr<V4l2Io> io_;
  const std::string requested_;
  mutable std::mutex mu_;
  CameraEventHandler deliver_;
  bool stopped_ = false;
  std::optional<CameraDeviceInfo> device_;
  std::thread thread_;

  // The capture thread's own.
  std::optional<std::string> uniqueID_;
  int fd_ = -1;
  bool streaming_ = false;
  uint32_t fourcc_ = 0;
  size_t bytesPerLine_ = 0;
  std::vector<Mapped> mapped_;
  std::shared_ptr<video::PixelBufferPool> pool_;
};

}  // namespace

std::string v4l2Kind(const std::optional<std::string>& usbRemovable) {
  if (!usbRemovable) return "other";
  return *usbRemovable == "fixed" ? "built-in" : "external";
}

V4l2CameraSystem::V4l2CameraSystem(IoFactory ioFactory) : ioFactory_(std::move(ioFactory)) {}

std::vector<CameraDeviceInfo> V4l2CameraSystem::discoverDevices() {
  auto io = ioFactory_();
  std::vector<CameraDeviceInfo> out;
  for (auto& n : captureNodes(*io)) out.push_back(std::move(n.info));
  return out;
}

std::optional<std::string> V4l2CameraSystem::defaultDeviceID() {
  auto io = ioFactory_();
  auto nodes = captureNodes(*io);
  if (nodes.empty()) return std::nullopt;
  return nodes.front().info.uniqueID;
}

CameraAuthorization V4l2CameraSystem::authorization() {
  auto io = ioFactory_();
  bool refused = false;
  (void)captureNodes(*io, &refused);
  return refused ? CameraAuthorization::denied : CameraAuthorization::granted;
}

void V4l2CameraSystem::requestAccess(std::function<void(bool granted)> completion) {
  completion(authorization() == CameraAuthorization::granted);
}

std::shared_ptr<CameraSource> V4l2CameraSystem::makeSource(const std::string& device) {
  return std::make_shared<V4l2CameraSource>(ioFactory_(), device);
}

}  // namespace platform::camera
