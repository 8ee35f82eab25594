#include "sidecar/core/output_route_watcher.h"

#include <map>
#include <mutex>

#include "sidecar/core/audio_access.h"

namespace sidecar::core {

namespace pa = platform::audio;

OutputRouteCoreAudio OutputRouteCoreAudio::live(pa::AudioHal& hal, tal::base::SerialQueue& queue) {
  // The hardware removes listeners by the identifier it gave; remember it per block.
  struct Registry {
    std::mutex mu;
    std::map<const Listener*, pa::ListenerID> ids;
  };
  auto registry = std::make_shared<Registry>();
  OutputRouteCoreAudio ops;
  ops.addListener = [&hal, &queue, registry](uint32_t device, const pa::PropertyAddress& address, Block block) {
    pa::ListenerID id = 0;
    const Listener* key = block.get();
    if (hal.addPropertyListener(device, address, queue,
                                [device, block = std::move(block)](std::span<const pa::PropertyAddress> changed) {
                                  (*block)(device, changed);
                                },
                                id) != 0) {
      return;
    }
    std::lock_guard lock(registry->mu);
    registry->ids[key] = id;
  };
  ops.removeListener = [&hal, registry](uint32_t device, const pa::PropertyAddress& address, Block block) {
    pa::ListenerID id = 0;
    {
      std::lock_guard lock(registry->mu);
      const auto it = registry->ids.find(block.get());
      if (it == registry->ids.end()) return;
      id = it->second;
      registry->ids.erase(it);
    }
    hal.removePropertyListener(device, address, id);
  };
  ops.readDataSource = [&hal](uint32_t device) { return deviceDataSource(hal, device, pa::scope::kOutput); };
  return ops;
}

OutputRouteWatcher::OutputRouteWatcher(OutputRouteCoreAudio coreAudio, std::function<void(uint32_t)> onRouteChanged)
    : coreAudio_(std::move(coreAudio)),
      onRouteChanged_(std::move(onRouteChanged)),
      self_(std::make_shared<OutputRouteWatcher*>(this)) {}

OutputRouteWatcher::~OutputRouteWatcher() {
  stop();
}

void OutputRouteWatcher::watch(std::optional<uint32_t> deviceID) {
  if (watched_) {
    if (deviceID && *deviceID == watched_->deviceID) return;
    coreAudio_.removeListener(watched_->deviceID, address, watched_->block);
    watched_.reset();
  }
  if (!deviceID) return;
  std::weak_ptr<OutputRouteWatcher*> weak = self_;
  auto block = std::make_shared<const OutputRouteCoreAudio::Listener>(
      [weak](uint32_t, std::span<const pa::PropertyAddress>) {
        if (const auto self = weak.lock()) (*self)->handle();
      });
  coreAudio_.addListener(*deviceID, address, block);
  watched_ = Watched{*deviceID, std::move(block), coreAudio_.readDataSource(*deviceID)};
}

void OutputRouteWatcher::stop() {
  if (!watched_) return;
  coreAudio_.removeListener(watched_->deviceID, address, watched_->block);
  watched_.reset();
}

std::optional<uint32_t> OutputRouteWatcher::watchedDevice() const {
  if (!watched_) return std::nullopt;
  return watched_->deviceID;
}

std::optional<std::string> OutputRouteWatcher::dataSource() const {
  if (!watched_) return std::nullopt;
  return watched_->dataSource;
}

void OutputRouteWatcher::handle() {
  if (!watched_) return;
  auto now = coreAudio_.readDataSource(watched_->deviceID);
  if (now == watched_->dataSource) return;
  watched_->dataSource = std::move(now);
  onRouteChanged_(watched_->deviceID);
}

}  // namespace sidecar::core
