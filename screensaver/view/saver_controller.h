#pragma once
// Decides what one saver view shows and keeps it right while the saver runs: the base layer
// always; the team's canvas, the demo page, or the fix-it card with the demo behind it; session
// pick-up after a missing or refused token; retries with capped, randomised back-off; the sky's
// motion. Every call, callback and delayed job runs on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/notifications/distributed_notification_center.h"
#include "platform/notifications/notification_center.h"
#include "platform/web/web_view.h"
#include "screensaver/core/canvas_link.h"
#include "screensaver/core/session_pickup.h"
#include "screensaver/view/base_layer_view.h"
#include "screensaver/view/canvas_web_session.h"
#include "screensaver/view/fix_it_card_view.h"

namespace tal::screensaver {

// Notification names the controller observes.
struct SaverNotifications {
  static constexpr std::string_view kWillStop = "com.apple.screensaver.willstop";
  static constexpr std::string_view kWindowDidChangeScreen = "NSWindowDidChangeScreenNotification";
  static constexpr std::string_view kScreenParametersDidChange = "NSApplicationDidChangeScreenParametersNotification";
  static constexpr std::string_view kDisplayOptionsDidChange =
      "NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification";
};

// What the controller reaches outside itself; everything here outlives it.
struct SaverEnvironment {
  base::SerialQueue& main;
  const base::Clock& clock;
  // Uniform draws from [0, 1] for the back-off.
  std::function<double()> random;
  // The real user's home directory (the configuration file lives under it).
  std::function<std::optional<std::string>()> homeDirectory;
  platform::notifications::NotificationCenter& defaultCenter;
  platform::notifications::DistributedNotificationCenter& distributedCenter;
  platform::notifications::NotificationCenter& workspaceCenter;
  // The user asked for reduced motion.
  std::function<bool()> shouldReduceMotion;
};

class SaverController : public std::enable_shared_from_this<SaverController> {
 public:
  enum class StopReason { stopAnimation, willStop, deinit };
  static std::string_view label(StopReason reason);

  using DisplayProvider = std::function<std::optional<DisplayPosition>()>;

  static std::shared_ptr<SaverController> make(BaseLayerView& baseLayer, FixItCardView& fixItCard,
                                               SaverEnvironment environment);
  SaverController(const SaverController&) = delete;
  SaverController& operator=(const SaverController&) = delete;

  // The view that web sessions go into: an engine whose views are placed directly above the base
  // layer, below the card. Held weakly.
  void setHost(std::weak_ptr<platform::web::WebEngine> host) { host_ = std::move(host); }

  void start(bool isPreview, double width, double height, DisplayProvider displayProvider);
  void stop(StopReason reason);
  void refreshDisplay();
  bool isRunning() const { return isRunning_; }

  // For the view's tests and the harness.
  bool isLive() const { return isLive_; }
  long failures() const { return failures_; }
  const std::optional<DisplayPosition>& display() const { return display_; }
  const std::shared_ptr<CanvasWebSession>& session() const { return session_; }
  const std::shared_ptr<CanvasWebSession>& demo() const { return demo_; }
  bool inDemoMode() const { return demoModeOrigin_.has_value(); }

 private:
  SaverController(BaseLayerView& baseLayer, FixItCardView& fixItCard, SaverEnvironment environment);
  using Outcome = CanvasWebSession::Outcome;

  double now() const;
  std::string displayLabel() const;
  void observeWillStop();
  void observeScreensAndMotion();
  void updateSky();
  void openSession();
  void handle(const Outcome& outcome, const CanvasWebSession* from);
  void handleFailure(const std::string& reason, SaverProblem problem);
  void openDemo(const Origin& origin);
  void handleDemo(const Outcome& outcome, const CanvasWebSession* from);
  void retryDemo(const Outcome& outcome);
  double drawDelay() const;
  void scheduleRetry(double seconds, std::function<void(SaverController&)> job);
  void awaitNewSession(std::optional<std::string> deadToken);
  void schedulePickup(double seconds, long reads, base::TaskHandle handle);
  bool adoptNewSession(long reads);
  void closeSession();
  void closeDemo();

  std::weak_ptr<platform::web::WebEngine> host_;
  BaseLayerView& baseLayer_;
  FixItCardView& fixItCard_;
  SaverEnvironment env_;
  bool isRunning_ = false;
  std::optional<SaverConfig> config_;
  std::optional<DisplayPosition> display_;
  DisplayProvider displayProvider_;
  std::vector<platform::notifications::ObserverToken> displayObservers_;
  std::shared_ptr<CanvasWebSession> session_;
  std::shared_ptr<CanvasWebSession> demo_;
  std::optional<Origin> demoModeOrigin_;
  bool isLive_ = false;
  bool canvasShown_ = false;
  bool demoShown_ = false;
  std::optional<base::TaskHandle> retryTask_;
  long failures_ = 0;
  std::optional<base::TaskHandle> pickupTask_;
  std::optional<std::string> deadToken_;
  std::set<std::optional<std::string>> askedToReplace_;
  std::optional<platform::notifications::ObserverToken> willStopObserver_;
  std::optional<platform::notifications::ObserverToken> reduceMotionObserver_;
};

}  // namespace tal::screensaver
