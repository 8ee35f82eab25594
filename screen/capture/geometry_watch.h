#pragma once
// The geometry watch of a running take: it polls the window server on the capture queue, keeps
// the source's target current, records each change of it as a transition, asks the stream for a
// new output size when the target's size in pixels changes, reports noticeable changes as
// geometry events and reports the loss of the target. A vanished window is reported and recorded
// but does not end the take; a lost screen area ends it.
//
// The watch keeps its own state (callbacks, event gate, timers, transitions, when the target was
// lost) and reaches everything else of the screen source through GeometryWatchHost.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/windows/window_list.h"
#include "screen/capture/area_geometry.h"
#include "screen/capture/geometry_event.h"
#include "screen/capture/screen_geometry.h"
#include "screen/capture/screen_source_config.h"
#include "screen/capture/stop_reason.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

// What the watch reads and changes of the screen source it watches for. Every call comes on the
// capture queue; none may call back into the watch synchronously.
class GeometryWatchHost {
 public:
  virtual ~GeometryWatchHost() = default;

  // False once the stop began: polls then do nothing.
  virtual bool accepting() const = 0;
  // The target as last known; nothing before the start resolved one.
  virtual std::optional<CaptureTarget> target() const = 0;
  virtual void setTarget(const CaptureTarget& target) = 0;
  // The take's clock anchor, once the first frame fixed it.
  virtual std::optional<ClockAnchor> anchor() const = 0;
  // The resolved area of an area take.
  virtual std::optional<ResolvedArea> area() const = 0;
  // Whether a stream with a configuration exists that a new output size can be asked of.
  virtual bool hasStreamConfiguration() const = 0;
  // The output size most recently asked of the stream, whether or not it accepted it.
  virtual std::optional<PixelSize> configuredOutput() const = 0;
  // Sets the stream configuration's width and height to `size`, records it as the configured
  // output, and asks the stream to update its configuration. `done` is called exactly once, on
  // any thread, with nothing on success or the stream's error.
  virtual void updateStreamOutput(PixelSize size, std::function<void(std::optional<ErrorInfo>)> done) = 0;
  // Records a stop reason (the first one wins) and wakes whoever waits for the stop.
  virtual void requestStopLocked(const StopReason& reason) = 0;
  // One line of the source's log.
  virtual void log(const std::string& line) = 0;
};

class GeometryWatch {
 public:
  using OnChange = std::function<void(const CaptureTarget& target, uint64_t atHostNs)>;
  using OnGeometry = std::function<void(const TargetGeometryEvent& event)>;
  using OnTargetLost = std::function<void(CaptureTarget::Kind kind, const std::string& reason, bool stopping)>;

  // The window-frame timer's allowed lateness; the geometry timer has none.
  static constexpr int64_t windowFrameLeewayNs = 10'000'000;

  struct Environment {
    base::SerialQueue& captureQueue;
    const platform::windows::WindowList& windows;
    const DisplayServer& displays;
    const base::Clock& hostClock;  // its monotonic time is host time
  };

  // `owner` is what the timers and the stream's answers reach weakly: once it is gone they do
  // nothing. The host and the watch must live as long as the owner does.
  GeometryWatch(Environment env, GeometryWatchHost& host, std::weak_ptr<const void> owner, CaptureSubject subject,
                const ScreenSourceConfig& config);
  ~GeometryWatch();
  GeometryWatch(const GeometryWatch&) = delete;
  GeometryWatch& operator=(const GeometryWatch&) = delete;

  // Stores the callbacks (replacing earlier ones), reports the target's current geometry and
  // starts the timers. Runs synchronously on the capture queue; called once, after the start.
  // Each callback is called on the capture queue, in the order the watch produces them, and must
  // not call back synchronously into the source's queue-bound operations.
  void beginGeometryWatch(OnChange onChange, OnGeometry onGeometry, OnTargetLost onTargetLost);
  // Capture queue only: fired by the geometry timer, and once by the stream-stop handler.
  void pollGeometry();
  // Capture queue only: fired by the window-frame timer. Reports movement only.
  void pollWindowFrame();
  // Capture queue only: the stop ends both timers.
  void cancelTimers();
  // Capture queue only: the connection to the window server broke ("display-disconnected"), or the
  // server stopped answering and was given up ("display-not-responding"), and every display went
  // with it. Nothing is asked of the server any more; the take stops as for an area whose display
  // was unplugged, with that reason, whatever its target. Only the first call counts.
  void displayLost(std::string_view reason);

  // Capture queue only.
  const std::vector<GeometryTransition>& transitions() const { return transitions_; }
  std::optional<uint64_t> targetGoneAtHostNs() const { return targetGoneAtHostNs_; }
  const GeometryEventGate& geometryGate() const { return geometryGate_; }

 private:
  // A repeating task on the capture queue, re-armed after each fire for the next deadline.
  struct Timer {
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    base::TaskHandle pending;
    int64_t intervalNs = 0;
    int64_t nextDueNs = 0;
  };
  std::shared_ptr<Timer> startTimer(int64_t intervalNs, void (GeometryWatch::*poll)());
  void arm(const std::shared_ptr<Timer>& timer, void (GeometryWatch::*poll)());
  static void stop(std::shared_ptr<Timer>& timer);

  std::optional<platform::windows::WindowID> windowSubject() const;
  void report(const TargetGeometryEvent& event);
  void reconfigured(size_t index, PixelSize size, const std::optional<ErrorInfo>& error);

  Environment env_;
  GeometryWatchHost& host_;
  std::weak_ptr<const void> owner_;
  CaptureSubject subject_;
  double geometryPollInterval_;
  double windowFramePollInterval_;

  OnChange onTargetChange_;
  OnGeometry onGeometryEvent_;
  OnTargetLost onTargetLost_;
  GeometryEventGate geometryGate_;
  std::shared_ptr<Timer> geometryTimer_;
  std::shared_ptr<Timer> frameTimer_;
  std::vector<GeometryTransition> transitions_;
  std::optional<uint64_t> targetGoneAtHostNs_;
  bool serverLost_ = false;
};

}  // namespace tal::screen
