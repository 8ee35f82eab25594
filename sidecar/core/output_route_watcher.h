#pragma once
// Follows the output data source (the route within one device: speakers, headphones, ...) of the
// device it is told to watch, and calls back when the readable value really changes. The audio
// hardware is reached through three operations so that the logic runs without hardware. No lock:
// every call and notification comes on the owner's serial queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/audio/audio_hal.h"

namespace tal::base {
class SerialQueue;
}

namespace sidecar::core {

struct OutputRouteCoreAudio {
  using Listener = std::function<void(uint32_t object, std::span<const platform::audio::PropertyAddress> changed)>;
  // A listener is known by its identity: removal passes the same one again.
  using Block = std::shared_ptr<const Listener>;

  std::function<void(uint32_t device, const platform::audio::PropertyAddress& address, Block block)> addListener;
  std::function<void(uint32_t device, const platform::audio::PropertyAddress& address, Block block)> removeListener;
  std::function<std::optional<std::string>(uint32_t device)> readDataSource;

  // The hardware's operations, notifications delivered on `queue`; both must outlive the value.
  static OutputRouteCoreAudio live(platform::audio::AudioHal& hal, tal::base::SerialQueue& queue);
};

class OutputRouteWatcher {
 public:
  OutputRouteWatcher(OutputRouteCoreAudio coreAudio, std::function<void(uint32_t device)> onRouteChanged);
  ~OutputRouteWatcher();
  OutputRouteWatcher(const OutputRouteWatcher&) = delete;
  OutputRouteWatcher& operator=(const OutputRouteWatcher&) = delete;

  // Follows `deviceID` from now on; nothing stops watching. The value read now is the baseline.
  void watch(std::optional<uint32_t> deviceID);
  void stop();

  std::optional<uint32_t> watchedDevice() const;
  // The data source last read on the watched device.
  std::optional<std::string> dataSource() const;

  const platform::audio::PropertyAddress address{platform::audio::selector::kDataSource,
                                                 platform::audio::scope::kOutput, 0};

 private:
  struct Watched {
    uint32_t deviceID;
    OutputRouteCoreAudio::Block block;
    std::optional<std::string> dataSource;
  };
  void handle();

  OutputRouteCoreAudio coreAudio_;
  std::function<void(uint32_t)> onRouteChanged_;
  std::optional<Watched> watched_;
  // Listener blocks hold this weakly and do nothing once the watcher is gone.
  std::shared_ptr<OutputRouteWatcher*> self_;
};

}  // namespace sidecar::core
