#include "screensaver/view/saver_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "screensaver/core/config_file.h"
#include "screensaver/view/saver_log.h"

namespace tal::screensaver {
namespace {

constexpr long kMaximumFailures = 64;

int64_t nanos(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e9)); }

std::string_view rotationName(Rotation r) {
  switch (r) {
    case Rotation::slow: return "slow";
    case Rotation::medium: return "medium";
    case Rotation::fast: return "fast";
  }
  return "medium";
}

}  // namespace

std::string_view SaverController::label(StopReason reason) {
  switch (reason) {
    case StopReason::stopAnimation: return "stop-animation";
    case StopReason::willStop: return "willstop";
    case StopReason::deinit: return "deinit";
  }
  return "stop-animation";
}

std::shared_ptr<SaverController> SaverController::make(BaseLayerView& baseLayer, FixItCardView& fixItCard,
                                                       SaverEnvironment environment) {
  return std::shared_ptr<SaverController>(new SaverController(baseLayer, fixItCard, std::move(environment)));
}

SaverController::SaverController(BaseLayerView& baseLayer, FixItCardView& fixItCard, SaverEnvironment environment)
    : baseLayer_(baseLayer), fixItCard_(fixItCard), env_(std::move(environment)) {}

double SaverController::now() const { return static_cast<double>(env_.clock.wallNanos()) / 1e9; }

std::string SaverController::displayLabel() const {
  if (!display_) return "unknown";
  return fmt::format("{}/{}", display_->index, display_->count);
}

void SaverController::start(bool isPreview, double width, double height, DisplayProvider displayProvider) {
  if (isRunning_) return;
  isRunning_ = true;
  failures_ = 0;
  baseLayer_.tick(now());
  if (!isPreview) observeWillStop();
  isLive_ = InstanceRole::decide(isPreview, width, height) == InstanceRole::live;
  baseLayer_.sky().build();
  if (isLive_) {
    displayProvider_ = std::move(displayProvider);
    display_ = displayProvider_ ? displayProvider_() : std::nullopt;
    observeScreensAndMotion();
  }
  updateSky();

  const std::string_view role = isLive_ ? "live" : "native-only";
  const std::string display = displayLabel();
  const auto home = env_.homeDirectory();

  if (ConfigFile::asksForDemo(home)) {
    SaverLog::notice(fmt::format("saver.start: role={} display={} config=demo", role, display));
    fixItCard_.setProblem(std::nullopt);
    if (isLive_) {
      demoModeOrigin_ = ConfigFile::declaredOrigin(home).value_or(Origin::production());
      openDemo(*demoModeOrigin_);
    }
    return;
  }
  auto loaded = ConfigFile::load(home);
  if (!loaded) {
    const ConfigProblem& problem = loaded.error();
    SaverLog::notice(fmt::format("saver.start: role={} display={} config={}", role, display, problem.logLabel()));
    fixItCard_.setProblem(SaverProblem(problem));
    if (isLive_) {
      openDemo(ConfigFile::declaredOrigin(home).value_or(Origin::production()));
      if (SessionPickup::asksForSession(problem)) awaitNewSession(std::nullopt);
    }
    return;
  }
  SaverLog::notice(fmt::format("saver.start: role={} display={} config=ok rotation={} audio={}", role, display,
                               rotationName(loaded->rotation), loaded->audio ? "true" : "false"));
  fixItCard_.setProblem(std::nullopt);
  if (isLive_) {
    config_ = std::move(*loaded);
    openSession();
  }
}

void SaverController::observeWillStop() {
  if (willStopObserver_) return;
  std::weak_ptr<SaverController> weak = weak_from_this();
  base::SerialQueue& main = env_.main;
  willStopObserver_ = env_.distributedCenter.addObserver(SaverNotifications::kWillStop, [weak, &main] {
    main.async([weak] {
      if (auto self = weak.lock()) self->stop(StopReason::willStop);
    });
  });
}

void SaverController::observeScreensAndMotion() {
  std::weak_ptr<SaverController> weak = weak_from_this();
  base::SerialQueue& main = env_.main;
  if (displayObservers_.empty()) {
    auto refresh = [weak, &main] {
      main.async([weak] {
        if (auto self = weak.lock()) self->refreshDisplay();
      });
    };
    displayObservers_.push_back(env_.defaultCenter.addObserver(SaverNotifications::kWindowDidChangeScreen, refresh));
    displayObservers_.push_back(
        env_.defaultCenter.addObserver(SaverNotifications::kScreenParametersDidChange, refresh));
  }
  if (!reduceMotionObserver_) {
    reduceMotionObserver_ = env_.workspaceCenter.addObserver(SaverNotifications::kDisplayOptionsDidChange, [weak, &main] {
      main.async([weak] {
        if (auto self = weak.lock()) self->updateSky();
      });
    });
  }
}

void SaverController::updateSky() {
  const bool moves = isRunning_ && isLive_ && !canvasShown_ && !demoShown_ && !env_.shouldReduceMotion();
  baseLayer_.sky().setAnimates(moves);
}

void SaverController::openSession() {
  if (!isRunning_ || session_ || !config_ || !display_ || !display_->isValid()) return;
  auto host = host_.lock();
  if (!host) return;
  const auto url = CanvasLink::handoffURL(*config_, display_);
  if (!url) {
    handleFailure("handoff-url", SaverProblem::serverTrouble);
    return;
  }
  auto session = CanvasWebSession::make(NavigationPolicy(config_->origin, config_->teamId),
                                        CanvasWebSession::handoffRequest(*url, config_->sessionToken),
                                        config_->audio ? platform::web::GatedMedia::none : platform::web::GatedMedia::all,
                                        env_.main);
  std::weak_ptr<SaverController> weak = weak_from_this();
  std::weak_ptr<CanvasWebSession> weakSession = session;
  session->onOutcome = [weak, weakSession](const Outcome& outcome) {
    auto self = weak.lock();
    auto from = weakSession.lock();
    if (self && from) self->handle(outcome, from.get());
  };
  session_ = session;
  session->start(*host);
}

void SaverController::handle(const Outcome& outcome, const CanvasWebSession* from) {
  if (!isRunning_ || session_.get() != from) return;
  switch (outcome.kind) {
    case Outcome::unreachable: handleFailure(outcome.reason, SaverProblem::offline); return;
    case Outcome::failed: handleFailure(outcome.reason, SaverProblem::serverTrouble); return;
    case Outcome::notFound: handleFailure("canvas-http-404", SaverProblem::teamNotFound); return;
    case Outcome::reconnect: {
      const std::string token = config_ ? config_->sessionToken : std::string();
      const std::optional<Origin> origin = config_ ? std::optional(config_->origin) : std::nullopt;
      config_.reset();
      closeSession();
      fixItCard_.setProblem(SaverProblem::reconnect);
      if (origin) openDemo(*origin);
      SaverLog::info("saver.canvas: state=reconnect");
      awaitNewSession(token);
      return;
    }
    case Outcome::shown:
      failures_ = 0;
      fixItCard_.setProblem(std::nullopt);
      canvasShown_ = true;
      closeDemo();
      updateSky();
      SaverLog::info("saver.canvas: state=shown");
      return;
  }
}

double SaverController::drawDelay() const { return RetryBackoff::delay(failures_, env_.random); }

void SaverController::scheduleRetry(double seconds, std::function<void(SaverController&)> job) {
  if (retryTask_) retryTask_->cancel();
  std::weak_ptr<SaverController> weak = weak_from_this();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  retryTask_ = base::TaskHandle(flag);
  env_.main.asyncAfter(nanos(seconds), [weak, flag, job = std::move(job)] {
    if (flag->load(std::memory_order_acquire)) return;
    auto self = weak.lock();
    if (!self) return;
    self->retryTask_.reset();
    job(*self);
  });
}

void SaverController::handleFailure(const std::string& reason, SaverProblem problem) {
  closeSession();
  failures_ = std::min(failures_ + 1, kMaximumFailures);
  fixItCard_.setProblem(problem);
  if (config_) openDemo(config_->origin);
  const double delay = drawDelay();
  SaverLog::info(fmt::format("saver.canvas: state=failed reason={} failures={} retry_in_s={}", reason, failures_,
                             std::lround(delay)));
  scheduleRetry(delay, [](SaverController& self) { self.openSession(); });
}

void SaverController::openDemo(const Origin& origin) {
  if (!isRunning_ || demo_) return;
  auto host = host_.lock();
  if (!host) return;
  auto demo = CanvasWebSession::demo(origin, env_.main);
  if (!demo) return;
  std::weak_ptr<SaverController> weak = weak_from_this();
  std::weak_ptr<CanvasWebSession> weakDemo = demo;
  demo->onOutcome = [weak, weakDemo](const Outcome& outcome) {
    auto self = weak.lock();
    auto from = weakDemo.lock();
    if (self && from) self->handleDemo(outcome, from.get());
  };
  demo_ = demo;
  demo->start(*host);
}

void SaverController::handleDemo(const Outcome& outcome, const CanvasWebSession* from) {
  if (!isRunning_ || demo_.get() != from) return;
  if (outcome.kind == Outcome::shown) {
    demoShown_ = true;
    if (demoModeOrigin_) failures_ = 0;
    updateSky();
    SaverLog::info("saver.demo: state=shown");
    return;
  }
  closeDemo();
  if (demoModeOrigin_) {
    retryDemo(outcome);
  } else {
    SaverLog::info(fmt::format("saver.demo: state=failed outcome={}", outcome.description()));
  }
}

void SaverController::retryDemo(const Outcome& outcome) {
  failures_ = std::min(failures_ + 1, kMaximumFailures);
  const double delay = drawDelay();
  SaverLog::info(fmt::format("saver.demo: state=failed outcome={} failures={} retry_in_s={}", outcome.description(),
                             failures_, std::lround(delay)));
  scheduleRetry(delay, [](SaverController& self) {
    if (self.demoModeOrigin_) self.openDemo(*self.demoModeOrigin_);
  });
}

void SaverController::awaitNewSession(std::optional<std::string> deadToken) {
  if (!isRunning_ || !isLive_ || demoModeOrigin_) return;
  deadToken_ = deadToken;
  if (askedToReplace_.insert(deadToken).second) {
    env_.distributedCenter.postNotification(SessionPickup::kNeedsSessionNotification);
    SaverLog::notice(
        fmt::format("saver.session: state=requested reason={}", deadToken ? "reconnect" : "missing-token"));
  }
  if (pickupTask_) pickupTask_->cancel();
  base::TaskHandle loop(std::make_shared<std::atomic<bool>>(false));
  pickupTask_ = loop;
  schedulePickup(SessionPickup::delay(0), 1, loop);
}

void SaverController::schedulePickup(double seconds, long reads, base::TaskHandle loop) {
  std::weak_ptr<SaverController> weak = weak_from_this();
  env_.main.asyncAfter(nanos(seconds), [weak, reads, loop] {
    if (loop.cancelled()) return;
    auto self = weak.lock();
    if (!self || !self->isRunning_) return;
    if (self->adoptNewSession(reads)) return;
    self->schedulePickup(SessionPickup::delay(reads), reads + 1, loop);
  });
}

bool SaverController::adoptNewSession(long reads) {
  auto fresh = SessionPickup::freshConfig(ConfigFile::load(env_.homeDirectory()), deadToken_);
  if (!fresh) return false;
  pickupTask_.reset();
  deadToken_.reset();
  config_ = std::move(*fresh);
  fixItCard_.setProblem(std::nullopt);
  SaverLog::notice(fmt::format("saver.session: state=adopted reads={}", reads));
  openSession();
  return true;
}

void SaverController::refreshDisplay() {
  if (!isRunning_ || !isLive_ || demoModeOrigin_) return;
  std::optional<DisplayPosition> now = displayProvider_ ? displayProvider_() : std::nullopt;
  if (now == display_) return;
  display_ = now;
  if (retryTask_) retryTask_->cancel();
  retryTask_.reset();
  closeSession();
  SaverLog::notice(fmt::format("saver.display: position={}", displayLabel()));
  openSession();
}

void SaverController::closeSession() {
  if (session_) session_->tearDown();
  session_.reset();
  canvasShown_ = false;
  updateSky();
}

void SaverController::closeDemo() {
  if (demo_) demo_->tearDown();
  demo_.reset();
  demoShown_ = false;
  updateSky();
}

void SaverController::stop(StopReason reason) {
  const bool wasRunning = isRunning_;
  isRunning_ = false;
  if (retryTask_) retryTask_->cancel();
  if (pickupTask_) pickupTask_->cancel();
  retryTask_.reset();
  pickupTask_.reset();
  closeSession();
  closeDemo();
  if (willStopObserver_) env_.distributedCenter.removeObserver(*willStopObserver_);
  if (reduceMotionObserver_) env_.workspaceCenter.removeObserver(*reduceMotionObserver_);
  for (const auto token : displayObservers_) env_.defaultCenter.removeObserver(token);
  willStopObserver_.reset();
  reduceMotionObserver_.reset();
  displayObservers_.clear();
  displayProvider_ = nullptr;
  config_.reset();
  deadToken_.reset();
  demoModeOrigin_.reset();
  display_.reset();
  askedToReplace_.clear();
  failures_ = 0;
  updateSky();
  baseLayer_.sky().release();
  if (wasRunning) SaverLog::info(fmt::format("saver.stop: reason={}", label(reason)));
}

}  // namespace tal::screensaver
