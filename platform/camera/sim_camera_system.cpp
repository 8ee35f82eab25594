#include "platform/camera/sim_camera_system.h"

#include <algorithm>

namespace platform::camera {

class SimCameraSource;

struct SimCameraSystem::Shared {
  Shared(tal::base::SerialQueue& c, tal::base::SerialQueue& f, const tal::base::Clock& k)
      : control(c), frames(f), clock(k) {}
  tal::base::SerialQueue& control;
  tal::base::SerialQueue& frames;
  const tal::base::Clock& clock;
  mutable std::mutex mu;
  std::vector<SimCameraDevice> devices;
  std::optional<std::string> defaultID;
  CameraAuthorization authorization = CameraAuthorization::granted;
  bool accessAnswer = true;
  int sourcesMade = 0;
  int accessRequests = 0;
  std::vector<std::weak_ptr<SimCameraSource>> sources;

  std::optional<SimCameraDevice> find(const std::string& id) const {
    std::lock_guard lock(mu);
    for (const auto& d : devices) {
      if (d.info.uniqueID == id) return d;
    }
    return std::nullopt;
  }
  uint64_t now() const { return static_cast<uint64_t>(clock.monotonicNanos()); }
  std::vector<std::shared_ptr<SimCameraSource>> liveSources() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SimCameraSource>> out;
    for (auto& w : sources) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

class SimCameraSource final : public CameraSource, public std::enable_shared_from_this<SimCameraSource> {
 public:
  SimCameraSource(std::shared_ptr<SimCameraSystem::Shared> shared, std::string requested)
      : shared_(std::move(shared)), requested_(std::move(requested)) {}

  void start(CameraEventHandler handler) override {
    {
      std::lock_guard lock(mu_);
      deliver_ = std::move(handler);
    }
    shared_->control.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->open();
    });
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      const bool was = stopped_;
      stopped_ = true;
      deliver_ = nullptr;
      if (was) return;
    }
    shared_->control.sync([this] {
      attached_ = false;
      ++generation_;
      frameTimer_.cancel();
      retryTimer_.cancel();
    });
  }

  std::optional<CameraDeviceInfo> device() const override {
    std::lock_guard lock(mu_);
    return device_;
  }

  // On control: the device of this unique ID went away.
  void disconnected(const std::string& id) {
    if (!uniqueID_ || *uniqueID_ != id || isStopped()) return;
    detach();
    send(CameraLost{shared_->now(), "camera-disconnected"});
  }
  void connected(const std::string& id) {
    if (uniqueID_ && *uniqueID_ == id) reattach();
  }
  void sessionError(const std::string& id) {
    if (!uniqueID_ || *uniqueID_ != id || isStopped()) return;
    detach();
    send(CameraLost{shared_->now(), "camera-error"});
    retryTimer_ = shared_->control.asyncAfter(kReattachAfterErrorNs, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->reattach();
    });
  }

 private:
  bool isStopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  void open() {
    if (isStopped()) return;
    std::optional<SimCameraDevice> d;
    if (requested_ == "default") {
      std::optional<std::string> id;
      {
        std::lock_guard lock(shared_->mu);
        id = shared_->defaultID;
      }
      if (id) d = shared_->find(*id);
    } else {
      d = shared_->find(requested_);
    }
    if (!d) {
      send(CameraLost{shared_->now(), "camera-not-found"});
      return;
    }
    uniqueID_ = d->info.uniqueID;
    {
      std::lock_guard lock(mu_);
      device_ = d->info;
    }
    if (d->attachFails) {
      send(CameraLost{shared_->now(), "camera-error"});
      return;
    }
    attach(*d);
    send(CameraRunning{shared_->now()});
  }

  void attach(const SimCameraDevice& d) {
    attached_ = true;
    const uint64_t generation = ++generation_;
    if (!d.delivers) return;
    if (!pool_ || pool_->width() != d.width || pool_->height() != d.height) {
      pool_ = video::PixelBufferPool::make(video::PixelFormat::k420v, d.width, d.height, 8);
    }
    scheduleFrame(d.frameIntervalNs, generation);
  }

  void detach() {
    attached_ = false;
    ++generation_;
    frameTimer_.cancel();
  }

  void reattach() {
    if (isStopped() || !uniqueID_ || attached_) return;
    const auto d = shared_->find(*uniqueID_);
    if (!d || d->attachFails) return;
    attach(*d);  // frames arriving again are the sign of recovery
  }

  void scheduleFrame(int64_t interval, uint64_t generation) {
    frameTimer_ = shared_->frames.asyncAfter(interval, [weak = weak_from_this(), interval, generation] {
      auto self = weak.lock();
      if (!self || self->generation_ != generation || self->isStopped()) return;
      auto picture = self->pool_->create();
      if (picture) {
        // Each frame carries its number in its first luma byte.
        picture->planeData(0)[0] = static_cast<uint8_t>(self->frameCount_++);
        self->send(CameraFrame{self->shared_->now(), std::move(picture)});
      }
      self->scheduleFrame(interval, generation);
    });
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

  std::shared_ptr<SimCameraSystem::Shared> shared_;
  const std::string requested_;
  mutable std::mutex mu_;
  CameraEventHandler deliver_;
  bool stopped_ = false;
  std::optional<CameraDeviceInfo> device_;
  // Control and frame work; in tests both queues run on one virtual timeline.
  std::optional<std::string> uniqueID_;
  bool attached_ = false;
  std::atomic<uint64_t> generation_{0};
  std::shared_ptr<video::PixelBufferPool> pool_;
  uint64_t frameCount_ = 0;
  tal::base::TaskHandle frameTimer_;
  tal::base::TaskHandle retryTimer_;
};

SimCameraSystem::SimCameraSystem(tal::base::SerialQueue& control, tal::base::SerialQueue& frames,
                                 const tal::base::Clock& clock)
    : shared_(std::make_shared<Shared>(control, frames, clock)) {}

SimCameraSystem::~SimCameraSystem() = default;

void SimCameraSystem::setDevices(std::vector<SimCameraDevice> devices) {
  std::lock_guard lock(shared_->mu);
  shared_->devices = std::move(devices);
}
void SimCameraSystem::setDefaultDeviceID(std::optional<std::string> id) {
  std::lock_guard lock(shared_->mu);
  shared_->defaultID = std::move(id);
}
void SimCameraSystem::setAuthorization(CameraAuthorization a) {
  std::lock_guard lock(shared_->mu);
  shared_->authorization = a;
}
void SimCameraSystem::setAccessAnswer(bool granted) {
  std::lock_guard lock(shared_->mu);
  shared_->accessAnswer = granted;
}

void SimCameraSystem::unplug(const std::string& uniqueID) {
  {
    std::lock_guard lock(shared_->mu);
    std::erase_if(shared_->devices, [&](const SimCameraDevice& d) { return d.info.uniqueID == uniqueID; });
  }
  for (auto& s : shared_->liveSources()) {
    shared_->control.async([weak = std::weak_ptr<SimCameraSource>(s), uniqueID] {
      if (auto self = weak.lock()) self->disconnected(uniqueID);
    });
  }
}

void SimCameraSystem::plug(SimCameraDevice device) {
  const std::string id = device.info.uniqueID;
  {
    std::lock_guard lock(shared_->mu);
    std::erase_if(shared_->devices, [&](const SimCameraDevice& d) { return d.info.uniqueID == id; });
    shared_->devices.push_back(std::move(device));
  }
  for (auto& s : shared_->liveSources()) {
    shared_->control.async([weak = std::weak_ptr<SimCameraSource>(s), id] {
      if (auto self = weak.lock()) self->connected(id);
    });
  }
}

void SimCameraSystem::sessionError(const std::string& uniqueID) {
  for (auto& s : shared_->liveSources()) {
    shared_->control.async([weak = std::weak_ptr<SimCameraSource>(s), uniqueID] {
      if (auto self = weak.lock()) self->sessionError(uniqueID);
    });
  }
}

int SimCameraSystem::sourcesMade() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sourcesMade;
}
int SimCameraSystem::accessRequests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->accessRequests;
}

std::vector<CameraDeviceInfo> SimCameraSystem::discoverDevices() {
  std::lock_guard lock(shared_->mu);
  std::vector<CameraDeviceInfo> out;
  for (const auto& d : shared_->devices) out.push_back(d.info);
  return out;
}
std::optional<std::string> SimCameraSystem::defaultDeviceID() {
  std::lock_guard lock(shared_->mu);
  return shared_->defaultID;
}
CameraAuthorization SimCameraSystem::authorization() {
  std::lock_guard lock(shared_->mu);
  return shared_->authorization;
}
void SimCameraSystem::requestAccess(std::function<void(bool granted)> completion) {
  bool answer;
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->accessRequests;
    answer = shared_->accessAnswer;
  }
  shared_->control.async([completion = std::move(completion), answer] { completion(answer); });
}

std::shared_ptr<CameraSource> SimCameraSystem::makeSource(const std::string& device) {
  auto s = std::make_shared<SimCameraSource>(shared_, device);
  std::lock_guard lock(shared_->mu);
  ++shared_->sourcesMade;
  std::erase_if(shared_->sources, [](const auto& w) { return w.expired(); });
  shared_->sources.push_back(s);
  return s;
}

}  // namespace platform::camera
