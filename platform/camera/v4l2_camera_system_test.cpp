#include "platform/camera/v4l2_camera_system.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform::camera {
namespace {

using namespace std::chrono_literals;

// A scripted device behind the kernel interface.
struct FakeDevice {
  std::string node;
  std::string card = "Fake Camera";
  std::optional<std::string> byId, byPath, usbRemovable;
  int openErrno = 0;
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<uint32_t> formats = {V4L2_PIX_FMT_NV12};
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1280, 720}};
  std::vector<std::pair<uint32_t, uint32_t>> intervals = {{1, 30}};  // discrete, seconds per frame
  bool monotonic = true;
};

// The devices and what happens to them, one step per wait: the source sees the steps in order.
class FakeV4l2Io final : public V4l2Io {
 public:
  struct Step {
    enum Kind { frame, dqError, pollError, plug, advance };
    Step(Kind k = frame) : kind(k) {}
    Kind kind;
    uint8_t luma = 0, cb = 0, cr = 0;  // a frame's flat colour
    uint64_t timestampNs = 0;          // a frame's buffer time
    int error = 0;                     // dqError
    FakeDevice device;                 // plug
    uint64_t ns = 0;                   // advance
  };

  void setDevices(std::vector<FakeDevice> d) {
    std::lock_guard lock(mu_);
    devices_ = std::move(d);
  }
  void unplug(const std::string& node) {
    std::lock_guard lock(mu_);
    std::erase_if(devices_, [&](const FakeDevice& d) { return d.node == node; });
  }
  void push(Step s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits until every step was taken and the source waits again.
  bool idle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return steps_.empty() && waiting_; });
  }
  int opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  uint64_t clock() {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::vector<std::string> nodes() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& d : devices_) out.push_back(d.node);
    return out;
  }
  std::optional<std::string> linkName(std::string_view dir, const std::string& node) override {
    std::lock_guard lock(mu_);
    const FakeDevice* d = find(node);
    if (d == nullptr) return std::nullopt;
    return dir == "by-id" ? d->byId : d->byPath;
  }
  std::optional<std::string> usbRemovable(const std::string& node) override {
    std::lock_guard lock(mu_);
    const FakeDevice* d = find(node);
    return d ? d->usbRemovable : std::nullopt;
  }
  int open(const std::string& node) override {
    std::lock_guard lock(mu_);
    const FakeDevice* d = find(node);
    if (d == nullptr) return -ENOENT;
    if (d->openErrno != 0) return -d->openErrno;
    ++opens_;
    const int fd = nextFd_++;
    open_[fd].device = *d;
    return fd;
  }
  void close(int fd) override {
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard lock(mu_);
    auto it = open_.find(fd);
    if (it == open_.end()) return -EBADF;
    Open& o = it->second;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "%s", o.device.card.c_str());
        c->capabilities = o.device.caps | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = o.device.caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (d->index >= o.device.formats.size()) return -EINVAL;
        d->pixelformat = o.device.formats[d->index];
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto& p = static_cast<v4l2_format*>(arg)->fmt.pix;
        calls_.push_back(fmt("S_FMT", p.pixelformat, p.width, p.height));
        const auto& f = o.device.formats;
        if (std::find(f.begin(), f.end(), p.pixelformat) == f.end()) p.pixelformat = f.front();
        auto best = o.device.sizes.front();
        for (auto s : o.device.sizes) {
          if (distance(s, p) < distance(best, p)) best = s;
        }
        p.width = best.first;
        p.height = best.second;
        p.bytesperline = p.width * (p.pixelformat == V4L2_PIX_FMT_YUYV ? 2 : 1);
        p.sizeimage = p.pixelformat == V4L2_PIX_FMT_YUYV ? p.bytesperline * p.height : p.bytesperline * p.height * 3 / 2;
        o.format = p;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* e = static_cast<v4l2_frmivalenum*>(arg);
        if (e->index >= o.device.intervals.size()) return -EINVAL;
        e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        e->discrete.numerator = o.device.intervals[e->index].first;
        e->discrete.denominator = o.device.intervals[e->index].second;
        return 0;
      }
      case VIDIOC_S_PARM: {
        const auto& t = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
        calls_.push_back("S_PARM " + std::to_string(t.numerator) + "/" + std::to_string(t.denominator));
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        o.buffers.assign(r->count, std::vector<uint8_t>(o.format.sizeimage));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= o.buffers.size()) return -EINVAL;
        b->length = static_cast<uint32_t>(o.buffers[b->index].size());
        b->m.offset = b->index << 24;
        return 0;
      }
      case VIDIOC_QBUF:
      case VIDIOC_STREAMOFF:
        return 0;
      case VIDIOC_STREAMON:
        calls_.push_back("STREAMON");
        return 0;
      case VIDIOC_DQBUF: {
        if (o.dqError != 0) return -std::exchange(o.dqError, 0);
        if (!o.ready) return -EAGAIN;
        const Step s = *std::exchange(o.ready, std::nullopt);
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = 0;
        paint(o, o.buffers[0], s);
        b->bytesused = static_cast<uint32_t>(o.buffers[0].size());
        b->flags = o.device.monotonic ? V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC : V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN;
        b->timestamp.tv_sec = static_cast<time_t>(s.timestampNs / 1'000'000'000);
        b->timestamp.tv_usec = static_cast<suseconds_t>(s.timestampNs % 1'000'000'000 / 1000);
        return 0;
      }
    }
    return -ENOTTY;
  }
  void* mmap(int fd, size_t, int64_t offset) override {
    std::lock_guard lock(mu_);
    auto& b = open_.at(fd).buffers;
    const size_t i = static_cast<size_t>(offset >> 24);
    return i < b.size() ? b[i].data() : nullptr;
  }
  void munmap(void*, size_t) override {}

  Wait wait(int fd, int timeoutMs) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 50)), [&] { return !steps_.empty() || woken_; });
    waiting_ = false;
    Wait w;
    if (std::exchange(woken_, false)) {
      w.woken = true;
      return w;
    }
    if (steps_.empty()) return w;
    Step s = std::move(steps_.front());
    steps_.pop_front();
    auto it = open_.find(fd);
    switch (s.kind) {
      case Step::frame:
        if (it != open_.end()) {
          it->second.ready = s;
          w.readable = true;
        }
        break;
      case Step::dqError:
        if (it != open_.end()) {
          it->second.dqError = s.error;
          w.readable = true;
        }
        break;
      case Step::pollError:
        w.error = fd >= 0;
        break;
      case Step::plug:
        devices_.push_back(s.device);
        w.added.push_back(s.device.node);
        break;
      case Step::advance:
        now_ += s.ns;
        break;
    }
    return w;
  }
  void wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  uint64_t nowNanos() override {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  struct Open {
    FakeDevice device;
    v4l2_pix_format format{};
    std::vector<std::vector<uint8_t>> buffers;
    std::optional<Step> ready;
    int dqError = 0;
  };
  static std::string fmt(const char* what, uint32_t fourcc, uint32_t w, uint32_t h) {
    const char c[5] = {static_cast<char>(fourcc), static_cast<char>(fourcc >> 8), static_cast<char>(fourcc >> 16),
                       static_cast<char>(fourcc >> 24), 0};
    return std::string(what) + " " + c + " " + std::to_string(w) + "x" + std::to_string(h);
  }
  static uint32_t distance(std::pair<uint32_t, uint32_t> s, const v4l2_pix_format& p) {
    return static_cast<uint32_t>(std::abs(static_cast<int>(s.first) - static_cast<int>(p.width)) +
                                 std::abs(static_cast<int>(s.second) - static_cast<int>(p.height)));
  }
  // A flat colour in the open format: luma everywhere, the chroma pair wherever the format keeps it.
  static void paint(const Open& o, std::vector<uint8_t>& buf, const Step& s) {
    const auto& f = o.format;
    const size_t luma = static_cast<size_t>(f.bytesperline) * f.height;
    if (f.pixelformat == V4L2_PIX_FMT_YUYV) {
      for (size_t i = 0; i + 3 < luma; i += 4) {
        buf[i] = s.luma;
        buf[i + 1] = s.cb;
        buf[i + 2] = s.luma;
        buf[i + 3] = s.cr;
      }
    } else if (f.pixelformat == V4L2_PIX_FMT_NV12) {
      std::fill(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(luma), s.luma);
      for (size_t i = luma; i + 1 < buf.size(); i += 2) {
        buf[i] = s.cb;
        buf[i + 1] = s.cr;
      }
    } else {  // planar 4:2:0
      std::fill(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(luma), s.luma);
      std::fill(buf.begin() + static_cast<ptrdiff_t>(luma), buf.begin() + static_cast<ptrdiff_t>(luma + luma / 4), s.cb);
      std::fill(buf.begin() + static_cast<ptrdiff_t>(luma + luma / 4), buf.end(), s.cr);
    }
  }
  const FakeDevice* find(const std::string& node) const {
    for (const auto& d : devices_) {
      if (d.node == node) return &d;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FakeDevice> devices_;
  std::deque<Step> steps_;
  std::map<int, Open> open_;
  int nextFd_ = 100;
  int opens_ = 0;
  std::vector<std::string> calls_;
  uint64_t now_ = 7'000'000'000;
  bool waiting_ = false;
  bool woken_ = false;
};

using Step = FakeV4l2Io::Step;

Step frame(uint8_t luma, uint8_t cb, uint8_t cr, uint64_t ts) {
  Step s(Step::frame);
  s.luma = luma;
  s.cb = cb;
  s.cr = cr;
  s.timestampNs = ts;
  return s;
}
Step dqError(int e) {
  Step s(Step::dqError);
  s.error = e;
  return s;
}
Step plug(FakeDevice d) {
  Step s(Step::plug);
  s.device = std::move(d);
  return s;
}
Step advance(uint64_t ns) {
  Step s(Step::advance);
  s.ns = ns;
  return s;
}

// Events as texts, with every frame's picture kept.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<CameraFrame> frames;
  CameraEventHandler handler() {
    return [this](CameraSourceEvent e) {
      std::lock_guard lock(mu);
      if (std::holds_alternative<CameraRunning>(e)) {
        texts.push_back("running");
      } else if (auto* f = std::get_if<CameraFrame>(&e)) {
        texts.push_back("frame");
        frames.push_back(*f);
      } else {
        texts.push_back("lost " + std::get<CameraLost>(e).reason);
      }
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return texts.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return texts;
  }
};

FakeDevice builtIn() {
  FakeDevice d;
  d.node = "/dev/video0";
  d.card = "Integrated Camera: Integrated C";
  d.byId = "usb-Chicony_Integrated_Camera-video-index0";
  d.byPath = "pci-0000:00:14.0-usb-0:8:1.0-video-index0";
  d.usbRemovable = "fixed";
  return d;
}

class V4l2Test : public ::testing::Test {
 protected:
  std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();
  V4l2CameraSystem system{[this] { return std::static_pointer_cast<V4l2Io>(io); }};
};

TEST_F(V4l2Test, DevicesIDsKindsAndAuthorization) {
  FakeDevice metadata = builtIn();
  metadata.node = "/dev/video1";
  metadata.caps = V4L2_CAP_META_CAPTURE;  // the camera's second node: no pictures
  FakeDevice external;
  external.node = "/dev/video2";
  external.card = "Acme Cam";
  external.byPath = "pci-0000:00:14.0-usb-0:2:1.0-video-index0";
  external.usbRemovable = "removable";
  FakeDevice other;
  other.node = "/dev/video3";
  other.card = "vivid";
  io->setDevices({builtIn(), metadata, external, other});
  const std::vector<CameraDeviceInfo> expected = {
      {"usb-Chicony_Integrated_Camera-video-index0", "Integrated Camera: Integrated C", "built-in"},
      {"pci-0000:00:14.0-usb-0:2:1.0-video-index0", "Acme Cam", "external"},
      {"/dev/video3", "vivid", "other"},
  };
  EXPECT_EQ(system.discoverDevices(), expected);
  EXPECT_EQ(system.defaultDeviceID(), expected[0].uniqueID);
  EXPECT_EQ(system.authorization(), CameraAuthorization::granted);
  EXPECT_EQ(v4l2Kind(std::string("unknown")), "external");

  FakeDevice refusing = external;
  refusing.node = "/dev/video4";
  refusing.openErrno = EACCES;
  io->setDevices({builtIn(), refusing});
  EXPECT_EQ(system.authorization(), CameraAuthorization::denied);
  std::optional<bool> answer;
  system.requestAccess([&](bool granted) { answer = granted; });
  EXPECT_EQ(answer, false);

  io->setDevices({});
  EXPECT_EQ(system.discoverDevices(), std::vector<CameraDeviceInfo>{});
  EXPECT_EQ(system.defaultDeviceID(), std::nullopt);
}

TEST_F(V4l2Test, FormatSizeAndRate) {
  struct Case {
    const char* name;
    std::vector<uint32_t> formats;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    std::vector<std::pair<uint32_t, uint32_t>> intervals;
    std::string setFormat;
    bool setsRate;
    int width, height;
  };
  const Case cases[] = {
      {"NV12 preferred", {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12}, {{1280, 720}}, {{1, 30}}, "S_FMT NV12 1280x720",
       true, 1280, 720},
      {"YUYV only", {V4L2_PIX_FMT_YUYV}, {{640, 480}, {1280, 720}}, {{1, 15}, {1, 30}}, "S_FMT YUYV 1280x720", true,
       1280, 720},
      {"1080p only", {V4L2_PIX_FMT_YUV420}, {{1920, 1080}}, {{1, 60}}, "S_FMT YU12 1280x720", false, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io = std::make_shared<FakeV4l2Io>();
    FakeDevice d = builtIn();
    d.formats = c.formats;
    d.sizes = c.sizes;
    d.intervals = c.intervals;
    io->setDevices({d});
    Events events;
    auto source = system.makeSource("default");
    source->start(events.handler());
    ASSERT_TRUE(events.waitFor(1));
    io->push(frame(120, 90, 200, 9'000'000'000));
    ASSERT_TRUE(events.waitFor(2));
    source->stop();
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"running", "frame"}));
    const auto calls = io->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), c.setFormat);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "S_PARM 1/30"), c.setsRate ? 1 : 0);
    const auto& picture = *events.frames.at(0).sample;
    EXPECT_EQ(picture.format(), video::PixelFormat::k420v);
    EXPECT_EQ(picture.width(), c.width);
    EXPECT_EQ(picture.height(), c.height);
    // The flat colour arrives whole in NV12, whatever the camera sent.
    EXPECT_EQ(picture.row(0, 0)[0], 120);
    EXPECT_EQ(picture.row(0, c.height - 1)[static_cast<size_t>(c.width - 1)], 120);
    EXPECT_EQ(picture.row(1, c.height / 2 - 1)[static_cast<size_t>(c.width - 2)], 90);
    EXPECT_EQ(picture.row(1, c.height / 2 - 1)[static_cast<size_t>(c.width - 1)], 200);
    EXPECT_EQ(source->device()->uniqueID, "usb-Chicony_Integrated_Camera-video-index0");
  }
}

TEST_F(V4l2Test, TimestampsAreHostTime) {
  for (bool monotonic : {true, false}) {
    SCOPED_TRACE(monotonic);
    io = std::make_shared<FakeV4l2Io>();
    FakeDevice d = builtIn();
    d.monotonic = monotonic;
    io->setDevices({d});
    Events events;
    auto source = system.makeSource("usb-Chicony_Integrated_Camera-video-index0");
    source->start(events.handler());
    io->push(frame(16, 128, 128, 9'123'456'000));
    ASSERT_TRUE(events.waitFor(2));
    source->stop();
    // A buffer without a monotonic time is stamped when it is taken.
    EXPECT_EQ(events.frames.at(0).hostNs, monotonic ? 9'123'456'000u : io->clock());
  }
}

TEST_F(V4l2Test, UnplugMidStreamThenTheSameCameraReturns) {
  io->setDevices({builtIn()});
  Events events;
  auto source = system.makeSource("default");
  source->start(events.handler());
  io->push(frame(50, 128, 128, 8'000'000'000));
  ASSERT_TRUE(events.waitFor(2));
  io->unplug("/dev/video0");
  io->push(Step(Step::pollError));
  ASSERT_TRUE(events.waitFor(3));
  EXPECT_EQ(events.snapshot().back(), "lost camera-disconnected");
  const int opens = io->opens();

  // Another camera arrives: not ours.
  FakeDevice another = builtIn();
  another.node = "/dev/video2";
  another.byId = "usb-Acme_Cam-video-index0";
  io->push(plug(another));
  ASSERT_TRUE(io->idle());
  EXPECT_EQ(io->opens(), opens);

  // Ours again, on another node: frames resume with no event of their own.
  FakeDevice back = builtIn();
  back.node = "/dev/video4";
  io->push(plug(back));
  io->push(frame(60, 128, 128, 8'500'000'000));
  ASSERT_TRUE(events.waitFor(4));
  source->stop();
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"running", "frame", "lost camera-disconnected", "frame"}));
  EXPECT_EQ(events.frames.back().sample->row(0, 0)[0], 60);
}

TEST_F(V4l2Test, AnIOErrorRetriesAfterASecond) {
  io->setDevices({builtIn()});
  Events events;
  auto source = system.makeSource("default");
  source->start(events.handler());
  io->push(dqError(EIO));
  ASSERT_TRUE(events.waitFor(2));
  EXPECT_EQ(events.snapshot().back(), "lost camera-error");
  const int opens = io->opens();
  io->push(advance(900'000'000));
  ASSERT_TRUE(io->idle());
  EXPECT_EQ(io->opens(), opens) << "not before a second";
  io->push(advance(200'000'000));
  io->push(frame(70, 128, 128, 9'000'000'000));
  ASSERT_TRUE(events.waitFor(3));
  EXPECT_GT(io->opens(), opens);
  EXPECT_EQ(events.snapshot().back(), "frame");

  // A vanished device's error reads as a disconnection.
  io->push(dqError(ENODEV));
  ASSERT_TRUE(events.waitFor(4));
  EXPECT_EQ(events.snapshot().back(), "lost camera-disconnected");
  source->stop();
}

TEST_F(V4l2Test, RefusedOrMissingDevicesAndStop) {
  FakeDevice refusing = builtIn();
  refusing.openErrno = EACCES;
  io->setDevices({refusing});
  for (const char* requested : {"default", "Default", "usb-Chicony_Integrated_Camera-video-index0"}) {
    SCOPED_TRACE(requested);
    Events events;
    auto source = system.makeSource(requested);
    source->start(events.handler());
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"lost camera-not-found"}));
    source->stop();
  }

  // No picture format the source can use: the attach fails.
  FakeDevice mjpegOnly = builtIn();
  mjpegOnly.formats = {V4L2_PIX_FMT_MJPEG};
  io->setDevices({mjpegOnly});
  {
    Events events;
    auto source = system.makeSource("default");
    source->start(events.handler());
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"lost camera-error"}));
    EXPECT_EQ(source->device()->name, "Integrated Camera: Integrated C");
    source->stop();
  }

  io->setDevices({builtIn()});
  Events events;
  auto source = system.makeSource("default");
  source->start(events.handler());
  ASSERT_TRUE(events.waitFor(1));
  source->stop();
  io->push(frame(1, 2, 3, 4));
  io->push(Step(Step::pollError));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"running"}));
  source->stop();  // returns at once
}

// Every capture node this machine has, opened for real; none on machines without a camera.
TEST(V4l2RealDevices, OpenEveryCaptureNode) {
  V4l2CameraSystem system;
  const auto devices = system.discoverDevices();
  if (devices.empty()) GTEST_SKIP() << "no V4L2 capture node on this machine (/dev/video* absent or not capture)";
  for (const auto& d : devices) {
    SCOPED_TRACE(d.uniqueID);
    EXPECT_FALSE(d.name.empty());
    Events events;
    auto source = system.makeSource(d.uniqueID);
    source->start(events.handler());
    ASSERT_TRUE(events.waitFor(2)) << "no event from the camera";
    source->stop();
    const auto texts = events.snapshot();
    if (texts.front() == "running") {
      EXPECT_EQ(texts[1], "frame");
      EXPECT_EQ(events.frames.at(0).sample->format(), video::PixelFormat::k420v);
    }
  }
}

}  // namespace
}  // namespace platform::camera
