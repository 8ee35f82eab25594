#include "screen/capture/geometry_watch.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "screen/capture/target_enumerator.h"

namespace tal::screen {

namespace {

// A timer cannot usefully repeat faster than this; a zero or broken interval would spin the queue.
constexpr int64_t kShortestIntervalNs = 1'000'000;

int64_t intervalNanos(double seconds) {
  if (!(seconds > 0)) return kShortestIntervalNs;
  const double ns = std::min(seconds * 1e9, 1e18);
  return std::max(static_cast<int64_t>(std::llround(ns)), kShortestIntervalNs);
}

Rect toRect(const platform::display::Bounds& b) {
  return Rect{b.x, b.y, b.width, b.height};
}

}  // namespace

GeometryWatch::GeometryWatch(Environment env, GeometryWatchHost& host, std::weak_ptr<const void> owner,
                             CaptureSubject subject, const ScreenSourceConfig& config)
    : env_(env),
      host_(host),
      owner_(std::move(owner)),
      subject_(std::move(subject)),
      geometryPollInterval_(config.geometryPollInterval),
      windowFramePollInterval_(config.windowFramePollInterval) {}

GeometryWatch::~GeometryWatch() {
  stop(geometryTimer_);
  stop(frameTimer_);
}

std::optional<platform::windows::WindowID> GeometryWatch::windowSubject() const {
  if (const auto* w = std::get_if<CaptureSubject::Window>(&subject_.value)) return w->windowID;
  return std::nullopt;
}

void GeometryWatch::beginGeometryWatch(OnChange onChange, OnGeometry onGeometry, OnTargetLost onTargetLost) {
  env_.captureQueue.sync([&] {
    onTargetChange_ = std::move(onChange);
    onGeometryEvent_ = std::move(onGeometry);
    onTargetLost_ = std::move(onTargetLost);
    if (std::holds_alternative<CaptureSubject::Synthetic>(subject_.value)) return;

    // The watch's first event is always reported, whatever an earlier watch reported.
    geometryGate_.reset();
    if (const auto target = host_.target()) {
      bool onScreen = true;
      if (const auto id = windowSubject()) {
        if (const auto window = WindowServer::window(env_.windows, *id)) onScreen = window->onScreen;
      }
      const auto event = TargetGeometryEvent::from(*target, onScreen);
      if (onGeometryEvent_ && geometryGate_.observe(event)) onGeometryEvent_(event);
    }

    stop(geometryTimer_);
    stop(frameTimer_);
    geometryTimer_ = startTimer(intervalNanos(geometryPollInterval_), &GeometryWatch::pollGeometry);
    // The window-frame timer may fire up to windowFrameLeewayNs late; firing on time is within that.
    if (windowSubject() && windowFramePollInterval_ > 0 && onGeometryEvent_) {
      frameTimer_ = startTimer(intervalNanos(windowFramePollInterval_), &GeometryWatch::pollWindowFrame);
    }
  });
}

void GeometryWatch::cancelTimers() {
  stop(geometryTimer_);
  stop(frameTimer_);
}

std::shared_ptr<GeometryWatch::Timer> GeometryWatch::startTimer(int64_t intervalNs, void (GeometryWatch::*poll)()) {
  auto timer = std::make_shared<Timer>();
  timer->intervalNs = intervalNs;
  timer->nextDueNs = env_.hostClock.monotonicNanos() + intervalNs;
  arm(timer, poll);
  return timer;
}

void GeometryWatch::arm(const std::shared_ptr<Timer>& timer, void (GeometryWatch::*poll)()) {
  const int64_t now = env_.hostClock.monotonicNanos();
  if (timer->nextDueNs <= now) {
    // Fires that a busy queue missed are not made up; the next one keeps the grid.
    const int64_t behind = now - timer->nextDueNs;
    timer->nextDueNs += (behind / timer->intervalNs + 1) * timer->intervalNs;
  }
  timer->pending =
      env_.captureQueue.asyncAfter(timer->nextDueNs - now, [this, owner = owner_, timer, poll] {
        const auto keep = owner.lock();
        if (!keep || timer->stopped->load(std::memory_order_acquire)) return;
        (this->*poll)();
        if (timer->stopped->load(std::memory_order_acquire)) return;
        timer->nextDueNs += timer->intervalNs;
        arm(timer, poll);
      });
}

void GeometryWatch::stop(std::shared_ptr<Timer>& timer) {
  if (!timer) return;
  timer->stopped->store(true, std::memory_order_release);
  timer->pending.cancel();
  timer.reset();
}

void GeometryWatch::report(const TargetGeometryEvent& event) {
  if (onGeometryEvent_) onGeometryEvent_(event);
}

void GeometryWatch::pollWindowFrame() {
  const auto id = windowSubject();
  if (!id || !host_.accepting()) return;
  const auto window = WindowServer::window(env_.windows, *id);
  if (!window) return;
  const auto event = WindowFramePoll::event(window->frame, window->onScreen, geometryGate_.last());
  if (!event || !onGeometryEvent_ || !GeometryEventGate::differs(*event, *geometryGate_.last())) return;
  geometryGate_.store(*event);
  report(*event);
}

void GeometryWatch::displayLost(std::string_view why) {
  cancelTimers();
  if (serverLost_) return;
  serverLost_ = true;
  if (!host_.accepting()) return;
  const auto current = host_.target();
  if (!current) return;
  const std::string reason(why);
  if (!targetGoneAtHostNs_) targetGoneAtHostNs_ = static_cast<uint64_t>(env_.hostClock.monotonicNanos());
  host_.log(fmt::format("geometry: {} lost ({}) — stopping", rawValue(current->kind), reason));
  if (onTargetLost_) onTargetLost_(current->kind, reason, true);
  host_.requestStopLocked(StopReason{StopReason::TargetLost{reason}});
}

// What a server that went (or was given up) answered says nothing of the target: a poll that meets
// it concludes nothing, and the server's loss ends the take, reported by the stream it broke or by
// whoever gave the server up.
void GeometryWatch::pollGeometry() {
  if (!host_.accepting() || serverLost_) return;
  const auto current = host_.target();
  if (!current) return;
  const uint64_t now = static_cast<uint64_t>(env_.hostClock.monotonicNanos());

  Rect frame;
  uint32_t displayID = current->displayID;
  double backingScale = current->backingScale;
  bool onScreen = true;
  std::string title = current->title;

  if (const auto* w = std::get_if<CaptureSubject::Window>(&subject_.value)) {
    const auto window = WindowServer::window(env_.windows, w->windowID);
    if (!window) {
      if (env_.displays.serverGone()) return;
      if (!targetGoneAtHostNs_) {
        targetGoneAtHostNs_ = now;
        host_.log(fmt::format("geometry: window {} no longer exists", w->windowID));
        if (onTargetLost_) onTargetLost_(CaptureTarget::Kind::window, "window-closed", false);
      }
      return;
    }
    frame = window->frame;
    onScreen = window->onScreen;
    const auto active = WindowServer::activeDisplays(env_.displays);
    if (const auto display = TargetEnumerator::display(frame, active)) {
      displayID = display->displayID;
      backingScale = display->backingScale;
    }
    if (window->title && !window->title->empty()) title = *window->title;
  } else if (const auto* d = std::get_if<CaptureSubject::Display>(&subject_.value)) {
    frame = toRect(env_.displays.displayBounds(d->displayID));
    backingScale = DisplayScale::backingScale(env_.displays, d->displayID);
  } else if (std::holds_alternative<CaptureSubject::Area>(subject_.value)) {
    const auto area = host_.area();
    if (!area) return;
    const auto online = WindowServer::onlineDisplays(env_.displays);
    const auto display = std::find_if(online.begin(), online.end(),
                                      [&](const DisplayDescriptor& o) { return o.displayID == area->displayID; });
    std::optional<std::string> lost;
    if (display == online.end()) {
      lost = std::string(StopReason::kDisplayDisconnected);
    } else if (area->sourceRect.maxX() > display->frame.w() + 0.5 || area->sourceRect.maxY() > display->frame.h() + 0.5) {
      lost = "display-resolution-changed";
    }
    if (lost) {
      if (env_.displays.serverGone()) return;
      if (!targetGoneAtHostNs_) {
        targetGoneAtHostNs_ = now;
        host_.log("geometry: area lost (" + *lost + ") — stopping");
        if (onTargetLost_) onTargetLost_(CaptureTarget::Kind::area, *lost, true);
        host_.requestStopLocked(StopReason{StopReason::TargetLost{*lost}});
      }
      return;
    }
    const Rect& source = area->sourceRect;
    frame = Rect{display->frame.minX() + source.minX(), display->frame.minY() + source.minY(), source.w(), source.h()};
    backingScale = display->backingScale;
    onScreen = !env_.displays.isAsleep(area->displayID);
  } else {
    return;  // a generated pattern has no geometry
  }
  if (env_.displays.serverGone()) return;

  const TargetGeometryEvent event{current->kind, frame, displayID, backingScale, onScreen};
  if (onGeometryEvent_ && geometryGate_.observe(event)) report(event);

  CaptureTarget next = *current;
  next.frame = frame;
  next.displayID = displayID;
  next.backingScale = backingScale;
  const auto change = GeometryChange::between(*current, next);
  if (change.empty()) return;  // a new title alone is not taken over
  if (current->kind == CaptureTarget::Kind::window) next.title = title;

  host_.setTarget(next);
  GeometryTransition transition{now, change, *current, next, std::nullopt, false, std::nullopt};
  if (onTargetChange_) onTargetChange_(next, now);

  if (change.altersOutputSize() && host_.hasStreamConfiguration()) {
    const PixelSize size{NativeSize::evenCeil(next.frame.w() * next.backingScale),
                         NativeSize::evenCeil(next.frame.h() * next.backingScale)};
    const auto configured = host_.configuredOutput();
    if (!configured || *configured != size) {
      const size_t index = transitions_.size();
      // The stream answers on a thread of its own; the answer touches transitions on the queue.
      host_.updateStreamOutput(size, [this, owner = owner_, queue = &env_.captureQueue, index,
                                      size](std::optional<ErrorInfo> error) {
        if (!owner.lock()) return;
        queue->async([this, owner, index, size, error = std::move(error)] {
          if (const auto keep = owner.lock()) reconfigured(index, size, error);
        });
      });
      transition.newOutput = size;
    }
  }
  transitions_.push_back(transition);

  const auto anchor = host_.anchor();
  const int64_t ms = anchor ? anchor->deltaNs(now) / 1'000'000 : 0;
  host_.log(fmt::format("geometry @{} ms: {} — {} → {}", ms, change.description(), describe(*current), describe(next)));
}

void GeometryWatch::reconfigured(size_t index, PixelSize size, const std::optional<ErrorInfo>& error) {
  if (index >= transitions_.size()) return;
  auto& transition = transitions_[index];
  transition.reconfigured = !error;
  transition.reconfigureError = error ? std::optional<std::string>(describe(*error)) : std::nullopt;
  host_.log("geometry: updateConfiguration → " + size.description() + " " +
            (error ? "FAILED: " + describe(*error) : std::string("ok")));
}

}  // namespace tal::screen
