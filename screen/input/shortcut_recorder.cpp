#include "screen/input/shortcut_recorder.h"

#include <pthread.h>

#include <fmt/format.h>

#include "screen/input/shortcut_label.h"
#include "screen/layers/layer_ids.h"
#include "screen/layers/layer_kinds.h"

namespace tal::screen {

namespace {

SideChannelError diagnostic(const LayerError& e) {
  return SideChannelError{fmt::format("Error Domain={} Code={} \"{}\"", e.domain, e.code, e.description)};
}

}  // namespace

bool ShortcutScope::accepts(std::optional<int32_t> frontPID, const std::optional<std::string>& frontBundleID,
                            const CaptureTarget& target, int32_t ownPID,
                            const std::set<std::string>& excludedBundleIDs,
                            std::span<const TargetGeometry::WindowEntry> windows) {
  if (!frontPID) return false;
  if (*frontPID < 1 || *frontPID == ownPID) return false;
  if (frontBundleID && excludedBundleIDs.contains(*frontBundleID)) return false;
  if (target.kind == CaptureTarget::Kind::window) return *frontPID == target.pid;
  for (const auto& w : windows) {
    if (w.pid != *frontPID || w.layer < 0 || w.layer > 19 || w.alpha <= 0.01) continue;
    const auto overlap = w.bounds.intersection(target.frame);
    if (overlap && overlap->w() > 0 && overlap->h() > 0) return true;
  }
  return false;
}

OJSON ShortcutRows::row(std::string_view tUTC, int64_t tMs, std::string_view label) {
  return OJSON::object({{"t_utc", OJSON::s(tUTC)}, {"t_ms", OJSON::i(tMs)}, {"label", OJSON::s(label)}});
}

std::shared_ptr<ShortcutRecorder> ShortcutRecorder::create(std::string takeID, std::string conversationID,
                                                           std::optional<std::string> recordingRef,
                                                           const std::vector<std::string>& excludedBundleIDs,
                                                           std::function<bool()> listenAccess,
                                                           std::function<bool()> secureInput, Services services) {
  return std::shared_ptr<ShortcutRecorder>(new ShortcutRecorder(std::move(takeID), std::move(conversationID),
                                                                std::move(recordingRef), excludedBundleIDs,
                                                                std::move(listenAccess), std::move(secureInput),
                                                                std::move(services)));
}

ShortcutRecorder::ShortcutRecorder(std::string takeID, std::string conversationID,
                                   std::optional<std::string> recordingRef,
                                   const std::vector<std::string>& excludedBundleIDs,
                                   std::function<bool()> listenAccess, std::function<bool()> secureInput,
                                   Services services)
    : owned_(services.owned),
      takeID_(std::move(takeID)),
      conversationID_(std::move(conversationID)),
      recordingRef_(std::move(recordingRef)),
      excludedBundleIDs_(excludedBundleIDs.begin(), excludedBundleIDs.end()),
      listenAccess_(std::move(listenAccess)),
      secureInput_(std::move(secureInput)),
      services_(std::move(services)),
      keyboard_(services_.keyboard) {}

ShortcutRecorder::~ShortcutRecorder() {
  // The tap thread calls into this object: it must be gone before any member is.
  endTap();
  keyboard_.stop();
  secureTimer_.cancel();
}

void ShortcutRecorder::endTap() {
  {
    std::lock_guard lock(lock_);
    stopRequested_ = true;
    // Under the lock: the tap thread clears the pointer under it before the tap goes away.
    if (tapPort_ != nullptr) tapPort_->stop();
  }
  if (tapThread_.joinable()) tapThread_.join();
}

std::expected<void, SideChannelError> ShortcutRecorder::start(const CaptureTarget& target, const std::string& outDir,
                                                              const ClockAnchor& anchor) {
  std::optional<LayerError> failed;
  services_.queue.sync([&] {
    target_ = target;
    anchor_ = anchor;
    startNs_ = now();
    const UtcTime created{static_cast<double>(services_.clock.wallNanos()) / 1e9};
    LayerEnvelope envelope{
        services_.layerID ? services_.layerID(created) : LayerIDs::layerID(created),
        conversationID_,
        "shortcuts",
        "Keyboard shortcuts \u2014 " + LayerHeaders::labelSuffix(target),
        LayerEnvelope::Retention::sacred,
        RFC3339::string(anchor.t0UTC),
        SourceBinding{"recording-capture", recordingRef_.value_or(takeID_), takeID_},
        OJSON::object({{"kind", OJSON::s("shortcuts")},
                       {"refs", LayerHeaders::refs(payload)},
                       {"target_initial", LayerHeaders::targetInitial(target)},
                       {"filter_note", OJSON::s(filterNote)},
                       {"label_order", OJSON::s("\u2303\u2325\u21E7\u2318 then the key")}}),
    };
    auto layer = LayerFile::create(outDir + "/layers", std::move(envelope), std::string(payload));
    if (!layer) {
      failed = layer.error();
      return;
    }
    layer_ = std::move(*layer);
    outcome_ = listenAccess_() ? Outcome{} : Outcome::unavailable(GapReason::inputMonitoringMissing);
  });
  if (failed) return std::unexpected(diagnostic(*failed));

  bool allowed = false;
  services_.queue.sync([&] { allowed = outcome_.kind == Outcome::Kind::notStarted; });
  if (!allowed) return {};

  keyboard_.start();
  const bool ok = startTap();
  services_.queue.sync([&] {
    outcome_ = ok ? Outcome{Outcome::Kind::listening, {}} : Outcome::unavailable(GapReason::eventTapUnavailable);
    if (ok) {
      nextPollNs_ = now();
      schedulePoll(0);
    }
  });
  return {};
}

bool ShortcutRecorder::startTap() {
  auto started = std::make_shared<std::binary_semaphore>(0);
  auto flag = std::make_shared<AtomicFlag>();
  tapThread_ = std::thread([this, started, flag] { tapBody(started, flag); });
  (void)started->try_acquire_for(std::chrono::nanoseconds(tapStartTimeoutNs));
  return flag->value();
}

void ShortcutRecorder::tapBody(const std::shared_ptr<std::binary_semaphore>& started,
                               const std::shared_ptr<AtomicFlag>& flag) {
  pthread_setname_np(pthread_self(), "shortcuts-tap");  // the system keeps 15 characters of a name
  auto tap = services_.keyboard.createTap([this](const platform::keyboard::KeyDown& key) { handle(key); });
  if (!tap) {
    started->release();
    return;
  }
  {
    std::lock_guard lock(lock_);
    tapPort_ = tap.get();
    // A stop that came before the tap existed found nothing to wake.
    if (stopRequested_) tap->stop();
  }
  flag->set();
  started->release();
  while (true) {
    {
      std::lock_guard lock(lock_);
      if (stopRequested_) break;
    }
    tap->runFor(tapRunStepNs);
  }
  std::lock_guard lock(lock_);
  tapPort_ = nullptr;
  tap.reset();
}

void ShortcutRecorder::handle(const platform::keyboard::KeyDown& key) {
  // A press is dated by the host time at which it reaches the tap.
  const uint64_t ns = now();
  const bool secure = secureInput_ && secureInput_();
  const KeyPress press{key.keyCode, key.command, key.control, key.option, key.shift, key.isRepeat};
  auto label = ShortcutLabel::label(
      press, secure, [this](uint16_t code) { return keyboard_.character(code); },
      [&key] { return key.unicodeString && ShortcutLabel::isText(key.unicodeString()); });
  if (!label) return;
  services_.queue.async([weak = weak_from_this(), label = std::move(*label), ns] {
    if (auto self = weak.lock()) self->write(label, ns);
  });
}

void ShortcutRecorder::write(const std::string& label, uint64_t ns) {
  if (finished_ || !layer_ || !anchor_ || !target_) return;
  const auto front = services_.workspace.frontmostApplication();
  const std::optional<int32_t> frontPID = front ? std::optional(front->processIdentifier) : std::nullopt;
  const std::optional<std::string> frontBundleID = front ? front->bundleIdentifier : std::nullopt;
  std::vector<TargetGeometry::WindowEntry> windows;
  if (target_->kind != CaptureTarget::Kind::window && services_.windowList) windows = services_.windowList();
  if (!ShortcutScope::accepts(frontPID, frontBundleID, *target_, services_.ownPID, excludedBundleIDs_, windows)) {
    return;
  }
  // A row that cannot be written is lost; later rows are still tried.
  (void)layer_->log().append(ShortcutRows::row(RFC3339::string(anchor_->utc(ns)), anchor_->ms(ns), label));
}

void ShortcutRecorder::schedulePoll(int64_t delayNs) {
  secureTimer_ = services_.queue.asyncAfter(delayNs, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->poll();
  });
}

void ShortcutRecorder::poll() {
  if (finished_) return;
  const uint64_t ns = now();
  const bool secure = secureInput_ && secureInput_();
  coverage_.observe(ns, secure ? std::optional(GapReason::secureInput) : std::nullopt);
  // Fixed steps from the first poll, so a late run does not push every later one back.
  while (nextPollNs_ <= ns) nextPollNs_ += static_cast<uint64_t>(secureInputPollNs);
  schedulePoll(static_cast<int64_t>(nextPollNs_ - ns));
}

void ShortcutRecorder::targetDidChange(const CaptureTarget& target, uint64_t /*atHostNs*/) {
  services_.queue.async([weak = weak_from_this(), target] {
    if (auto self = weak.lock()) self->target_ = target;
  });
}

std::expected<void, SideChannelError> ShortcutRecorder::stop() {
  endTap();
  keyboard_.stop();
  std::optional<LayerError> failed;
  services_.queue.sync([&] {
    finished_ = true;
    secureTimer_.cancel();
    secureTimer_ = {};
    const uint64_t endNs = now();
    coverage_.finish(endNs);
    if (!layer_ || !anchor_) return;
    const std::string start = RFC3339::string(anchor_->utc(startNs_));
    const std::string end = RFC3339::string(anchor_->utc(endNs));
    CoverageClaim claim;
    if (outcome_.kind == Outcome::Kind::unavailable) {
      claim.gaps.push_back({start, end, outcome_.reason, std::nullopt});
    } else {
      claim.spans.push_back({start, end});
      for (const auto& g : coverage_.gaps()) {
        claim.gaps.push_back(
            {RFC3339::string(anchor_->utc(g.startNs)), RFC3339::string(anchor_->utc(g.endNs)), g.reason, std::nullopt});
      }
    }
    layer_->log().closeFile();
    if (auto written = layer_->envelope().write(layer_->dir(), claim); !written) failed = written.error();
  });
  if (failed) return std::unexpected(diagnostic(*failed));
  return {};
}

bool ShortcutRecorder::isListening() {
  bool listening = false;
  services_.queue.sync([&] { listening = outcome_.kind == Outcome::Kind::listening; });
  return listening;
}

ShortcutRecorder::Outcome ShortcutRecorder::outcome() {
  Outcome o;
  services_.queue.sync([&] { o = outcome_; });
  return o;
}

std::optional<std::string> ShortcutRecorder::layerDir() {
  std::optional<std::string> dir;
  services_.queue.sync([&] {
    if (layer_) dir = layer_->dir();
  });
  return dir;
}

}  // namespace tal::screen
