#pragma once
// The clock of the pointer layer: samples the pointer on a grid of host-clock instants aligned to
// the take's anchor, and reports every mouse-button press and release anywhere on the screen. It
// writes nothing and knows nothing of targets, windows or accessibility: ticks and button events
// go to the side channel's callbacks, which move them onto its own work queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/pointer/pointer.h"
#include "screen/capture/geometry.h"
#include "screen/capture/take_model.h"
#include "screen/pointer/grid_timer.h"
#include "screen/pointer/pointer_rows.h"

namespace tal::screen {

class PointerSampler final : public std::enable_shared_from_this<PointerSampler> {
 public:
  static constexpr int64_t defaultIntervalMs = 100;

  struct Tick {
    uint64_t hostNs = 0;  // read when the tick ran
    Point global;
    int64_t pressedButtons = 0;  // bit 0 the left button
    std::optional<std::string> cursor;
    bool operator==(const Tick&) const = default;
  };

  struct ButtonEvent {
    uint64_t hostNs = 0;  // when the event was read
    Point global;
    PointerRows::Button button;
    std::optional<std::string> cursor;
    bool operator==(const ButtonEvent&) const = default;
  };

  using CursorName = std::function<std::optional<std::string>()>;

  // What the sampler runs on; every reference outlives the sampler, and the queues anything it
  // posted.
  struct Services {
    const base::Clock& clock;  // monotonic time is the host clock
    // Where ticks run; nothing for a thread of its own ("lab.talvane.screen.pointer.grid").
    base::SerialQueue* gridQueue = nullptr;
    // The main thread's queue: the button monitor is installed, removed and heard there.
    base::SerialQueue& mainQueue;
    platform::pointer::Pointer& pointer;
    // What `pointer` belongs to, when the sampler is to keep it: the monitor's removal, which may
    // run on the main queue after the sampler has gone, holds it until then.
    std::shared_ptr<void> pointerOwner = nullptr;
  };

  // Nothing unless 1 ≤ intervalMs and its nanoseconds fit 64 bits. A null cursorName names every
  // cursor through CursorNamer::shared().
  static std::shared_ptr<PointerSampler> create(const Services& services, const ClockAnchor& anchor,
                                                int64_t intervalMs, CursorName cursorName,
                                                std::function<void(const Tick&)> onTick,
                                                std::function<void(const ButtonEvent&)> onButton);

  // Arms the grid and asks the main queue to install the button monitor. Called once.
  void start();
  // Stops ticks at once and removes the monitor on the main queue. Any thread; repeatable.
  void stop();

  bool monitorInstalled() const;
  int64_t monitorEventsSeen() const;
  int64_t pressedOnGridTicks() const;
  uint64_t intervalNs() const { return intervalNs_; }

  // The pointer's position now, as a tick gives it.
  static Point currentGlobal(platform::pointer::Pointer& pointer);

 private:
  PointerSampler(const Services& services, const ClockAnchor& anchor, uint64_t intervalNs, CursorName cursorName,
                 std::function<void(const Tick&)> onTick, std::function<void(const ButtonEvent&)> onButton);
  void tick();
  void installMonitor();
  void handleButton(const platform::pointer::ButtonEvent& event);

  const base::Clock& clock_;
  base::SerialQueue& mainQueue_;
  platform::pointer::Pointer& pointer_;
  const std::shared_ptr<void> pointerOwner_;
  const uint64_t intervalNs_;
  const ClockAnchor anchor_;
  const CursorName cursorName_;
  const std::function<void(const Tick&)> onTick_;
  const std::function<void(const ButtonEvent&)> onButton_;
  std::unique_ptr<GridTimer> timer_;

  mutable std::mutex mu_;
  std::optional<platform::pointer::MonitorHandle> monitor_;
  bool monitorInstalled_ = false;
  int64_t monitorEvents_ = 0;
  int64_t pressedTicks_ = 0;
  bool stopped_ = false;
};

}  // namespace tal::screen
