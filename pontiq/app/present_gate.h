#pragma once
// Which encoded screen units may reach the library: those of the one armed presenting run, once
// the box has been told to show this computer. Shared by the command queue, the presenter's queue
// and the encoder's output thread; every field behind one lock.

#include <cstdint>
#include <mutex>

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

// The screen presenter as the link road uses it (the presenter itself comes with presenting).
class ScreenPresenter {
 public:
  virtual ~ScreenPresenter() = default;
  virtual void stop() = 0;
  virtual void requestKeyframe() = 0;
};

}  // namespace pontiq::app
