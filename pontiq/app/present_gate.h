#pragma once
// Which encoded screen units may reach the library: those of the one armed presenting run, once
// the box has been told to show this computer. Shared by the command queue, the presenter's queue
// and the encoder's output thread; every field behind one lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pontiq/media/screen/present_size.h"

namespace pontiq::app {

class PresentGate {
 public:
  // A new run: its units wait until it flows.
  void arm(uint64_t token) {
    std::lock_guard g(lock_);
    armed_ = token;
    flowing_ = false;
  }
  void close() {
    std::lock_guard g(lock_);
    armed_ = 0;
    flowing_ = false;
  }
  // Closes only for the given run: a late end of an older run leaves a newer one alone.
  void closeFor(uint64_t token) {
    std::lock_guard g(lock_);
    if (armed_ != token) return;
    armed_ = 0;
    flowing_ = false;
  }
  // Runs `tell` (which tells the box to show this computer) once per run, while the run is armed,
  // with the gate's lock held so a stop cannot slip in between.
  template <typename F>
  void startFlowing(uint64_t token, F&& tell) {
    std::lock_guard g(lock_);
    if (armed_ != token || flowing_) return;
    tell();
    flowing_ = true;
  }
  bool passes(uint64_t token) const {
    std::lock_guard g(lock_);
    return token != 0 && armed_ == token && flowing_;
  }
  uint64_t armed() const {
    std::lock_guard g(lock_);
    return armed_;
  }

 private:
  mutable std::mutex lock_;
  uint64_t armed_ = 0;
  bool flowing_ = false;
};

// The screen presenter of one presenting run, as the helper drives it.
class ScreenPresenter {
 public:
  using StateHandler = std::function<void(media::PresentState)>;
  using UnitHandler = std::function<void(std::span<const uint8_t>, bool keyframe)>;
  virtual ~ScreenPresenter() = default;
  virtual void start(StateHandler onState, UnitHandler onUnit) = 0;
  virtual void stop() = 0;
  virtual void requestKeyframe() = 0;
};

// What a presenter is made with: the applications and processes whose windows are never offered,
// and where its log lines go.
struct PresenterRequest {
  std::vector<std::string> excludedBundleIDs;
  std::vector<int32_t> excludedPids;
  std::function<void(const std::string&)> log;
};
using PresenterFactory = std::function<std::shared_ptr<ScreenPresenter>(PresenterRequest)>;

}  // namespace pontiq::app
