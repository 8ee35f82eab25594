#include "screen/pointer/pointer_ax_sampler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "screen/layers/layer_ids.h"
#include "screen/pointer/ax_occlusion.h"

namespace tal::screen {

namespace {

constexpr uint64_t kFlushIntervalNs = 5'000'000'000;

SideChannelError diagnostic(const std::string& domain, int64_t code, const std::string& description) {
  return SideChannelError{fmt::format("Error Domain={} Code={} \"{}\"", domain, code, description)};
}
SideChannelError diagnostic(const LayerError& e) { return diagnostic(e.domain, e.code, e.description); }

}  // namespace

std::string_view PointerAXSampler::rawValue(MarkRefusal r) {
  return r == MarkRefusal::notRecording ? "not-recording" : "write-failed";
}

std::shared_ptr<PointerAXSampler> PointerAXSampler::create(Options options, Services services) {
  return std::shared_ptr<PointerAXSampler>(new PointerAXSampler(std::move(options), std::move(services)));
}

PointerAXSampler::PointerAXSampler(Options options, Services services)
    : owned_(std::exchange(services.owned, nullptr)), options_(std::move(options)), services_(std::move(services)) {}

PointerAXSampler::~PointerAXSampler() {
  sampler_.reset();
  // A sampler dropped without stop leaves no notification thread behind.
  if (observer_) observer_->stop();
  if (areaObserver_) areaObserver_->stop();
  for (const auto& o : retiredObservers_) o->stop();
  // Released from inside a task of its own work queue: what owns that queue cannot be torn down
  // from its own thread, so another thread does it once this task is over.
  if (owned_ && services_.work.isCurrent()) std::thread([owned = std::move(owned_)] {}).detach();
}

int PointerAXSampler::lifecycle() const {
  std::lock_guard lock(mu_);
  return lifecycle_;
}

std::optional<std::string> PointerAXSampler::takeID() const {
  std::lock_guard lock(mu_);
  return takeID_;
}

void PointerAXSampler::setTakeID(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  takeID_ = std::move(id);
}

std::vector<std::string> PointerAXSampler::excludedBundleIDs() const {
  std::lock_guard lock(mu_);
  return excludedBundleIDs_;
}

void PointerAXSampler::setExcludedBundleIDs(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  excludedBundleIDs_ = std::move(ids);
}

std::expected<void, SideChannelError> PointerAXSampler::start(const CaptureTarget& target, const std::string& outDir,
                                                              const ClockAnchor& anchor) {
  {
    std::lock_guard lock(mu_);
    if (lifecycle_ != 0) return std::unexpected(diagnostic("PointerAXSampler", 1, "start called twice"));
    lifecycle_ = 1;
  }
  std::expected<void, LayerError> setUpResult;
  services_.work.sync([&] { setUpResult = setUp(target, outDir, anchor); });
  if (!setUpResult) {
    services_.work.sync([&] { giveBackLever(); });
    std::lock_guard lock(mu_);
    lifecycle_ = 2;
    return std::unexpected(diagnostic(setUpResult.error()));
  }
  std::weak_ptr<PointerAXSampler> weak = weak_from_this();
  auto sampler = PointerSampler::create(
      {services_.clock, services_.grid, services_.mainQueue, services_.pointer, services_.owned}, anchor,
      PointerSampler::defaultIntervalMs, services_.cursorName,
      [weak](const PointerSampler::Tick& t) {
        if (const auto self = weak.lock()) self->enqueue(t);
      },
      [weak](const PointerSampler::ButtonEvent& e) {
        const auto self = weak.lock();
        if (!self) return;
        self->services_.work.async([weak, e] {
          if (const auto s = weak.lock()) s->handleButton(e);
        });
      });
  services_.work.sync([&] { sampler_ = sampler; });
  sampler->start();
  std::shared_ptr<AXNotificationObserver> observer;
  services_.work.sync([&] { observer = observer_; });
  if (observer) {
    observer->start(true);
    std::vector<std::string> names;
    for (const auto note : observer->installed()) names.emplace_back(AXEventNotes::rawValue(note));
    services_.work.async([weak, names = std::move(names)] {
      const auto self = weak.lock();
      if (!self) return;
      self->stats_.focusObserverInstalled = std::find(names.begin(), names.end(), "focus-changed") != names.end();
      self->stats_.axEventsObserverInstalled = !names.empty();
      self->stats_.axEventsInstalledNotes = names;
    });
  }
  services_.work.sync([&] { startPolls(); });
  return {};
}

std::expected<void, LayerError> PointerAXSampler::setUp(const CaptureTarget& target, const std::string& outDir,
                                                        const ClockAnchor& anchor) {
  outDir_ = outDir;
  anchor_ = anchor;
  target_ = target;
  startNs_ = static_cast<uint64_t>(services_.clock.monotonicNanos());
  auto* const platformAX = services_.accessibility;
  stats_.axTrusted = platformAX != nullptr && platformAX->isProcessTrusted();
  std::vector<std::string> excluded;
  {
    std::lock_guard lock(mu_);
    excluded = excludedBundleIDs_;
  }
  excludedBundles_ = std::set<std::string>(excluded.begin(), excluded.end());
  if (stats_.axTrusted && target.pid > 0) {
    platformAX->setMessagingTimeout(platformAX->systemWide(), AXReader::kTimeoutSeconds);
    reader_ = std::make_unique<AXReader>(*platformAX, services_.clock, target.pid);
    ax_ = std::make_unique<AXSnapshotter>(
        *reader_, static_cast<int>(std::clamp<int64_t>(options_.maxSnapshotNodes, 0, INT32_MAX)), 250);
    if (target_->title.empty()) {
      const auto window = reader_->window(target.frame, AXSnapshotter::kTargetTolerance);
      if (window && !window->second.title.empty()) target_->title = window->second.title;
    }
    if (options_.census) {
      if (const auto hit = ax_->windowHit(*target_)) {
        const auto c = AXCensus::count(*reader_, hit->chain.front().element, 5000, 3000);
        stats_.censusBefore = Stats::Counts{
            {"nodes", c.nodes}, {"labelled", c.labelled}, {"ms", c.ms}, {"capped", c.capped ? 1 : 0}};
      }
    }
    lever_ = ManualAccessibilityLever::engage(*platformAX, reader_->app());
    stats_.manualAccessibility = lever_.slug();
    // Made here, started by start once the layers exist.
    std::weak_ptr<PointerAXSampler> weak = weak_from_this();
    observer_ = AXNotificationObserver::create(
        *platformAX, services_.clock, target.pid,
        std::vector<AXEventNote>(AXEventNotes::allCases.begin(), AXEventNotes::allCases.end()),
        [weak](AXEventNote note, const AXUIElement& element, uint64_t ns) {
          if (const auto self = weak.lock()) self->axNotification(note, element, ns);
        });
  } else if (stats_.axTrusted && target.kind == CaptureTarget::Kind::area) {
    platformAX->setMessagingTimeout(platformAX->systemWide(), AXReader::kTimeoutSeconds);
    areaAX_ = std::make_unique<AreaAX>(
        AreaAX::Services{*platformAX, services_.clock, services_.ownPID, services_.bundleID, services_.windowList},
        excluded, options_.maxSnapshotNodes);
    stats_.manualAccessibility = "per-app";
  }
  transitions_.emplace(GeometrySnapshot::from(*target_));
  targetInitial_ = LayerHeaders::targetInitial(*target_);
  labelSuffix_ = LayerHeaders::labelSuffix(*target_);

  const std::string layersDir = outDir + "/layers";
  const std::string t0 = RFC3339::string(anchor.t0UTC);
  const UtcTime created{static_cast<double>(services_.clock.wallNanos()) / 1e9};
  std::string take;
  {
    std::lock_guard lock(mu_);
    if (!takeID_) takeID_ = LayerIDs::takeID(anchor);
    take = *takeID_;
  }
  const SourceBinding binding{"recording-capture", options_.recordingRef.value_or(take), take};
  const auto layerID = [&] { return services_.layerID ? services_.layerID(created) : LayerIDs::layerID(created); };
  const auto& kinds = layerKinds();
  const auto envelope = [&](const LayerKindInfo& k, OJSON content) {
    return LayerEnvelope{layerID(),
                         options_.conversationID,
                         std::string(k.kind),
                         std::string(k.labelPrefix) + " \u2014 " + labelSuffix_,
                         k.retention,
                         t0,
                         binding,
                         std::move(content)};
  };
  pointerEnv_ = envelope(kinds[0], LayerHeaders::pointerContent(*target_));
  axEnv_ = envelope(kinds[1], LayerHeaders::axTreeContent(*target_, options_.snapshotIntervalMs,
                                                          options_.maxSnapshotNodes, lever_.slug()));
  hintsEnv_ = envelope(kinds[2], KeyframeHints::content(kinds[2].payload));
  pointerDir_ = layersDir + "/" + pointerEnv_->folderName();
  axDir_ = layersDir + "/" + axEnv_->folderName();
  hintsDir_ = layersDir + "/" + hintsEnv_->folderName();

  for (const auto* dir : {&pointerDir_, &axDir_, &hintsDir_}) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(LayerError{"POSIX", ec.value(), "mkdir " + *dir + ": " + ec.message()});
  }
  struct Main {
    std::unique_ptr<NDJSONAppender>* log;
    const std::string* dir;
    std::string_view payload;
  };
  for (const Main& m : {Main{&pointerLog_, &pointerDir_, kinds[0].payload}, Main{&axLog_, &axDir_, kinds[1].payload},
                        Main{&hintsLog_, &hintsDir_, kinds[2].payload}}) {
    auto log = NDJSONAppender::open(*m.dir + "/" + std::string(m.payload));
    if (!log) return std::unexpected(log.error());
    *m.log = std::move(*log);
  }
  for (const auto& [env, dir] : {std::pair{&pointerEnv_, &pointerDir_}, std::pair{&axEnv_, &axDir_},
                                 std::pair{&hintsEnv_, &hintsDir_}}) {
    if (auto written = (*env)->write(*dir, std::nullopt); !written) return written;
  }
  for (size_t i = 0; i < FocusLayerKinds::allCases.size(); ++i) {
    const FocusLayerKind k = FocusLayerKinds::allCases[i];
    auto file = LayerFile::create(layersDir, envelope(kinds[3 + i], content(k, targetInitial_)), payload(k));
    if (!file) return std::unexpected(file.error());
    focusLayers_.emplace(k, std::move(*file));
  }
  lastSyncNs_ = startNs_;
  emitGeometry(startNs_);
  return {};
}

void PointerAXSampler::enqueue(const PointerSampler::Tick& tick) {
  int64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++pendingTicks_;
  }
  std::weak_ptr<PointerAXSampler> weak = weak_from_this();
  services_.work.async([weak, tick, skipAX = n >= 3] {
    const auto self = weak.lock();
    if (!self) return;
    self->handleTick(tick, skipAX);
    std::lock_guard lock(self->mu_);
    --self->pendingTicks_;
  });
}

PointerAXSampler::Stamp PointerAXSampler::stamp(uint64_t ns) const {
  return {RFC3339::string(anchor_->utc(ns)), anchor_->ms(ns)};
}

std::string PointerAXSampler::utcText(uint64_t ns) const { return RFC3339::string(anchor_->utc(ns)); }

void PointerAXSampler::append(NDJSONAppender* log, const OJSON& row) {
  if (log == nullptr || !log->append(row)) ++stats_.rows["write_errors"];
}

void PointerAXSampler::hint(KeyframeHints::Reason r, uint64_t ns, OJSON::Object detail) {
  const auto [tUTC, tMs] = stamp(ns);
  if (!hintsLog_) return;
  append(hintsLog_.get(), KeyframeHints::row(tUTC, tMs, r, std::move(detail)));
  ++stats_.hints[std::string(KeyframeHints::rawValue(r))];
}

bool PointerAXSampler::isExcluded(int32_t pid) {
  if (pid == services_.ownPID) return true;
  if (const auto it = excludedPIDs_.find(pid); it != excludedPIDs_.end()) return it->second;
  const auto bundle = services_.bundleID ? services_.bundleID(pid) : std::nullopt;
  const bool excluded = bundle && excludedBundles_.contains(*bundle);
  excludedPIDs_.emplace(pid, excluded);
  return excluded;
}

void PointerAXSampler::handleTick(const PointerSampler::Tick& tick, bool skipAX) {
  if (!pointerLog_ || finished_) return;
  const uint64_t ns = tick.hostNs;
  const Point p = tick.global;
  ++stats_.samples;

  const auto windows = services_.windowList ? services_.windowList() : std::vector<TargetGeometry::WindowEntry>{};
  refreshGeometry(windows, ns);
  emitGeometry(ns);

  const auto cover = AXOcclusion::cover(p, windows, [this](int32_t pid) { return isExcluded(pid); });
  bool visible = false;
  bool occluded = false;
  std::optional<AXHit> hit;
  if (targetOnScreen_) {
    if (AXOcclusion::occludesTarget(cover, *target_, p)) {
      visible = occluded = true;
    } else {
      visible = TargetGeometry::pointerVisible(p, *target_, windows);
    }
  }
  const auto motion = kin_.sample(ns, p);
  const auto [tUTC, tMs] = stamp(ns);

  if (visible) {
    ++stats_.visibleSamples;
    if (occluded) {
      // A covered point gets no hit test: what lies under it is not the covering window's.
      ++stats_.occludedSamples;
      hitReuse_.invalidate();
    } else if (skipAX) {
      ++stats_.skippedAXBacklog;
    } else if (hitReuse_.reusable(p, target_->frame, ns)) {
      ++stats_.hitReused;
      hit = lastHit_;
    } else {
      hit = hitTest(p);
      lastHit_ = hit;
      hitReuse_.record(p, target_->frame, ns);
    }
    if (hit) lastPointerHit_ = std::make_pair(*hit, ns);
  }

  const uint64_t intervalNs = static_cast<uint64_t>(std::max<int64_t>(options_.snapshotIntervalMs, 0)) * 1'000'000;
  const auto intervalDue = [&] {
    return !lastIntervalSnapshotNs_ || (ns >= *lastIntervalSnapshotNs_ && ns - *lastIntervalSnapshotNs_ >= intervalNs);
  };
  if (areaAX_) {
    axCoverage_.observe(ns, areaAX_->breakerOpen() ? std::optional(GapReason::axUnresponsive) : std::nullopt);
    areaAppCoverage_.observe(ns, areaAX_->answering(), services_.bundleID);
    if (hit && intervalDue()) {
      lastIntervalSnapshotNs_ = ns;
      snapshot("interval", *hit, ns, false);
    }
  }
  if (ax_) {
    axCoverage_.observe(ns, reader_->breakerOpen() ? std::optional(GapReason::axUnresponsive) : std::nullopt);
    if (targetOnScreen_ && !skipAX && intervalDue()) {
      // The interval restarts here even when nothing can anchor a snapshot.
      lastIntervalSnapshotNs_ = ns;
      std::optional<AXHit> anchor = hit;
      if (!anchor) anchor = resolved(reader_->focusedElement());
      if (!anchor) anchor = ax_->windowHit(*target_);
      if (anchor) snapshot("interval", *anchor, ns, false);
    }
  }

  std::optional<std::string_view> gapReason;
  if (visible) {
    const auto ref = ensureWritten(hit, ns);
    const auto rel = TargetGeometry::targetRelative(p, target_->frame);
    append(pointerLog_.get(),
           PointerRows::visible(tUTC, tMs, rel.x, rel.y, std::llround(p.x), std::llround(p.y), motion.dwellMs, motion.v,
                                ref, std::nullopt, tick.cursor, PointerRows::isDrag(tick.pressedButtons),
                                occluded ? std::optional<std::string>(AXOcclusion::marker) : std::nullopt));
    if (dwellGate_.shouldEmit(motion.dwellMs, motion.dwellStartNs, !cover.covered)) {
      hint(KeyframeHints::Reason::dwell, ns, {{"dwell_ms", OJSON::i(motion.dwellMs)}, {"ax_ref", OJSON::s(ref)}});
    }
  } else {
    append(pointerLog_.get(), PointerRows::hidden(tUTC, tMs, std::nullopt, PointerRows::isDrag(tick.pressedButtons)));
    gapReason = targetOnScreen_ ? GapReason::pointerOutsideTarget : GapReason::targetNotOnScreen;
  }
  pointerCoverage_.observe(ns, gapReason);

  if (ns >= lastSyncNs_ && ns - lastSyncNs_ >= kFlushIntervalNs) {
    lastSyncNs_ = ns;
    for (auto* log : {pointerLog_.get(), axLog_.get(), hintsLog_.get()}) {
      if (log != nullptr && log->isOpen()) log->sync();
    }
    for (auto& [k, file] : focusLayers_) {
      if (file->log().isOpen()) file->log().sync();
    }
  }
}

void PointerAXSampler::handleButton(const PointerSampler::ButtonEvent& e) {
  if (!pointerLog_ || lifecycle() == 2) return;
  ++stats_.buttonEvents;
  const uint64_t ns = e.hostNs;
  const Point p = e.global;
  const auto& b = e.button.button;
  const bool down = e.button.phase == "down";
  const auto windows = services_.windowList ? services_.windowList() : std::vector<TargetGeometry::WindowEntry>{};
  // A press on one of our own windows lying over the target is not a press on the target.
  const bool inside = TargetGeometry::pointerVisible(p, *target_, windows) &&
                      !AXOcclusion::cover(p, windows, [this](int32_t pid) { return isExcluded(pid); }).covered;
  const auto [tUTC, tMs] = stamp(ns);

  if (!inside) {
    if (down || !openDowns_.contains(b)) {
      ++stats_.buttonEventsOutside;
      return;
    }
    append(pointerLog_.get(), PointerRows::hidden(tUTC, tMs, e.button, false));
    ++stats_.buttonRowsWritten;
    openDowns_.erase(b);
    if (b == "left") schedulePostClick(ns);
    return;
  }

  hitReuse_.invalidate();
  const auto motion = kin_.peek(ns, p);
  const auto hit = hitTest(p);
  if (down && hit) snapshot("click", *hit, ns, false);
  const auto ref = ensureWritten(hit, ns);
  const auto rel = TargetGeometry::targetRelative(p, target_->frame);
  append(pointerLog_.get(), PointerRows::visible(tUTC, tMs, rel.x, rel.y, std::llround(p.x), std::llround(p.y),
                                                 motion.dwellMs, motion.v, ref, e.button, e.cursor, false,
                                                 std::nullopt));
  pointerCoverage_.close(ns);
  ++stats_.buttonRowsWritten;
  if (down) {
    openDowns_.insert(b);
    hint(KeyframeHints::Reason::click, ns, {{"ax_ref", OJSON::s(ref)}, {"button", OJSON::s(b)}});
    if (b == "left") postClick_.leftDown();
  } else {
    openDowns_.erase(b);
    if (b == "left") schedulePostClick(ns);
  }
}

void PointerAXSampler::schedulePostClick(uint64_t ns) {
  if (!ax_ && !areaAX_) return;
  const auto pending = postClick_.leftUp(ns);
  ++stats_.postClickScheduled;
  const auto now = static_cast<uint64_t>(services_.clock.monotonicNanos());
  const int64_t delay = pending.dueNs > now ? static_cast<int64_t>(pending.dueNs - now) : 0;
  std::weak_ptr<PointerAXSampler> weak = weak_from_this();
  services_.work.asyncAfter(delay, [weak, g = pending.generation] {
    if (const auto self = weak.lock()) self->firePostClick(g);
  });
}

void PointerAXSampler::firePostClick(int64_t generation) {
  if (!pointerLog_ || finished_) return;
  if (!postClick_.fire(generation)) return;
  const auto now = static_cast<uint64_t>(services_.clock.monotonicNanos());
  const Point p = PointerSampler::currentGlobal(services_.pointer);
  const bool area = target_->kind == CaptureTarget::Kind::area;
  const auto windows = area || !services_.windowList ? std::vector<TargetGeometry::WindowEntry>{}
                                                     : services_.windowList();
  std::optional<AXHit> anchor;
  // The element under the pointer only when the pointer shows the target; no hit statistics here.
  if (targetOnScreen_ && TargetGeometry::pointerVisible(p, *target_, windows)) {
    if (areaAX_) {
      const auto outcome = areaAX_->hitTest(p, *target_);
      if (const auto* h = std::get_if<AXHit>(&outcome.value)) anchor = *h;
    } else if (ax_ && !reader_->breakerOpen()) {
      anchor = resolved(reader_->hitTest(p));
    }
  }
  if (!anchor && ax_) anchor = resolved(reader_->focusedElement());
  if (!anchor && ax_) anchor = ax_->windowHit(*target_);
  if (anchor) {
    snapshot("post-click", *anchor, now, false);
  } else {
    ++stats_.postClickNoAnchor;
  }
}

std::optional<AXHit> PointerAXSampler::resolved(const std::optional<AXUIElement>& element) {
  if (!element || !ax_) return std::nullopt;
  auto outcome = ax_->resolve(*element, *target_);
  if (auto* h = std::get_if<AXHit>(&outcome.value)) return std::move(*h);
  return std::nullopt;
}

std::optional<AXHit> PointerAXSampler::hitTest(Point p) {
  AXHitOutcome outcome;
  if (areaAX_) {
    ++stats_.hitAttempts;
    outcome = areaAX_->hitTest(p, *target_);
  } else if (ax_) {
    ++stats_.hitAttempts;
    if (reader_->breakerOpen()) {
      ++stats_.hitUnavailable;
      return std::nullopt;
    }
    const auto element = reader_->hitTest(p);
    if (!element) {
      // The request itself may have tripped the breaker.
      ++(reader_->breakerOpen() ? stats_.hitUnavailable : stats_.hitNoElement);
      return std::nullopt;
    }
    outcome = ax_->resolve(*element, *target_);
  } else {
    return std::nullopt;
  }
  if (auto* h = std::get_if<AXHit>(&outcome.value)) {
    ++stats_.hitOK;
    return std::move(*h);
  }
  if (std::holds_alternative<AXHitOutcome::WrongWindow>(outcome.value)) ++stats_.hitWrongWindow;
  if (std::holds_alternative<AXHitOutcome::NoElement>(outcome.value)) ++stats_.hitNoElement;
  if (std::holds_alternative<AXHitOutcome::Unavailable>(outcome.value)) ++stats_.hitUnavailable;
  return std::nullopt;
}

void PointerAXSampler::snapshot(std::string_view reason, const AXHit& anchor, uint64_t ns, bool chainOnly) {
  if (!axLog_ || !target_) return;
  AXSnapshotter* s = areaAX_ ? areaAX_->existingSnapshotter(anchor.identity.pid) : nullptr;
  if (s == nullptr) s = ax_.get();
  if (s == nullptr || s->reader().breakerOpen()) return;
  const std::string id = "axs_" + std::to_string(++snapshotSeq_);
  const auto [tUTC, tMs] = stamp(ns);
  static const std::set<std::string> kNone;
  std::optional<AreaOcclusion> occlusion;
  if (areaAX_) occlusion = areaAX_->occlusion();
  auto result = s->snapshot(anchor, id, tUTC, *target_, chainOnly, chainOnly ? writtenRefs_ : kNone,
                            occlusion ? &*occlusion : nullptr);
  std::vector<std::string> refs;
  for (const auto& row : result.nodeRows) {
    if (const auto* ref = row["ax_ref"]; ref && ref->asString()) refs.emplace_back(*ref->asString());
    if (row["redacted"] != nullptr) ++stats_.secureRedacted;
  }
  std::vector<OJSON> rows;
  rows.reserve(result.nodeRows.size() + 1);
  rows.push_back(OJSON::object({{"t_utc", OJSON::s(tUTC)},
                                {"t_ms", OJSON::i(tMs)},
                                {"snapshot", OJSON::s(id)},
                                {"reason", OJSON::s(reason)},
                                {"hit", OJSON::s(anchor.ref)},
                                {"node_count", OJSON::i(result.nodeCount)},
                                {"walk_ms", OJSON::i(result.walkMs)}}));
  std::move(result.nodeRows.begin(), result.nodeRows.end(), std::back_inserter(rows));
  if (axLog_->append(std::span<const OJSON>(rows))) {
    // Only references that reached the file count as written, so that a later row never points
    // at a node row that was lost.
    writtenRefs_.insert(refs.begin(), refs.end());
  } else {
    ++stats_.rows["ax_write_errors"];
  }
  ++stats_.snapshots[std::string(reason)];
  stats_.snapshotNodeCounts.push_back(result.nodeCount);
  stats_.snapshotWalkMs.push_back(result.walkMs);
  if (result.capped) ++stats_.snapshotsCapped;
}

std::optional<std::string> PointerAXSampler::ensureWritten(const std::optional<AXHit>& hit, uint64_t ns) {
  if (!hit) return std::nullopt;
  if (!writtenRefs_.contains(hit->ref)) snapshot("hover", *hit, ns, true);
  if (writtenRefs_.contains(hit->ref)) return hit->ref;
  ++stats_.hitUnwritten;
  return std::nullopt;
}

AXSnapshotter* PointerAXSampler::snapshotterFor(const AXUIElement& element) {
  if (ax_) return ax_.get();
  if (!areaAX_ || services_.accessibility == nullptr) return nullptr;
  const auto pid = services_.accessibility->getPid(element);
  if (!pid || *pid <= 0 || areaAX_->isExcluded(*pid)) return nullptr;
  return areaAX_->snapshotter(*pid);
}

AXSnapshotter* PointerAXSampler::focusSnapshotter() {
  if (ax_) return ax_.get();
  if (areaObservedPID_ > 0 && areaAX_ && !areaAX_->isExcluded(areaObservedPID_)) {
    return areaAX_->snapshotter(areaObservedPID_);
  }
  return nullptr;
}

bool PointerAXSampler::labelsAllowed(const AXNodeInfo& info, bool inRecording, int32_t pid,
                                     const AreaOcclusion* occlusion) const {
  if (!target_ || target_->kind != CaptureTarget::Kind::area) return inRecording;
  return AreaTextPolicy::decision(info, *target_, pid, occlusion).labels;
}

void PointerAXSampler::giveBackLever() {
  if (lever_.which == ManualAccessibilityLever::State::Case::forcedOn && reader_) {
    services_.accessibility->setAttributeValue(reader_->app(), "AXManualAccessibility",
                                               platform::accessibility::Value(false));
  }
  lever_ = ManualAccessibilityLever::State::absent();
}

void PointerAXSampler::targetDidChange(const CaptureTarget& target, uint64_t atHostNs) {
  std::weak_ptr<PointerAXSampler> weak = weak_from_this();
  services_.work.async([weak, target, atHostNs] {
    if (const auto self = weak.lock()) {
      self->applyGeometry(target, atHostNs, true);
      self->emitGeometry(atHostNs);
    }
  });
}

void PointerAXSampler::refreshGeometry(const std::vector<TargetGeometry::WindowEntry>& windows, uint64_t ns) {
  if (!target_ || !target_->windowID) return;
  for (const auto& w : windows) {
    if (w.windowID != *target_->windowID) continue;
    targetOnScreen_ = true;
    const CaptureTarget resolved =
        services_.resolveGeometry ? services_.resolveGeometry(*target_, w.bounds) : [&] {
          CaptureTarget t = *target_;
          t.frame = w.bounds;
          return t;
        }();
    applyGeometry(resolved, ns, false);
    return;
  }
  targetOnScreen_ = false;
}

void PointerAXSampler::applyGeometry(const CaptureTarget& changed, uint64_t ns, bool fromVideo) {
  if (!target_ || !pointerLog_ || lifecycle() == 2) return;
  // Only the geometry follows; kind, window, process and title stay the take's.
  target_->frame = changed.frame;
  target_->displayID = changed.displayID;
  target_->backingScale = changed.backingScale;
  const auto snapshot = GeometrySnapshot::from(*target_);
  const auto reason = transitions_->observe(snapshot, ns, fromVideo);
  if (!reason) return;
  const auto [tUTC, tMs] = stamp(ns);
  append(pointerLog_.get(), PointerRows::transition(tUTC, tMs, snapshot, std::string(*reason)));
  ++stats_.transitions[std::string(*reason)];
}

void PointerAXSampler::emitGeometry(uint64_t ns) {
  const auto it = focusLayers_.find(FocusLayerKind::geometry);
  if (it == focusLayers_.end() || finished_ || !target_) return;
  const bool onScreen = target_->windowID
                            ? targetOnScreen_
                            : !(services_.displayAsleep && services_.displayAsleep(target_->displayID));
  const auto event = geometryGate_.observe(*target_, onScreen);
  if (!event) return;
  const auto [tUTC, tMs] = stamp(ns);
  append(&it->second->log(), GeometryRows::row(tUTC, tMs, *event));
}

std::expected<PointerAXSampler::Mark, PointerAXSampler::MarkRefusal> PointerAXSampler::mark(uint64_t atHostNs) {
  if (lifecycle() != 1) return std::unexpected(MarkRefusal::notRecording);
  std::expected<Mark, MarkRefusal> out = std::unexpected(MarkRefusal::notRecording);
  services_.work.sync([&] {
    if (!hintsLog_ || finished_) return;
    const int64_t seq = markSeq_ + 1;
    const auto [tUTC, tMs] = stamp(atHostNs);
    const auto row = KeyframeHints::row(tUTC, tMs, KeyframeHints::Reason::mark,
                                        {{"source", OJSON::s("user")}, {"seq", OJSON::i(seq)}});
    if (!hintsLog_->append(row)) {
      // Nothing reached the file: the number is free for the next mark.
      ++stats_.rows["write_errors"];
      out = std::unexpected(MarkRefusal::writeFailed);
      return;
    }
    markSeq_ = seq;
    ++stats_.hints["mark"];
    // The mark is confirmed only once it is on stable storage.
    if (!hintsLog_->isOpen() || !hintsLog_->sync()) {
      ++stats_.rows["write_errors"];
      out = std::unexpected(MarkRefusal::writeFailed);
      return;
    }
    out = Mark{seq, tMs, tUTC};
  });
  return out;
}

std::vector<std::string> PointerAXSampler::layerDirs() {
  std::vector<std::string> out;
  services_.work.sync([&] {
    for (const auto* env : {&pointerEnv_, &axEnv_, &hintsEnv_}) {
      if (*env) out.push_back("layers/" + (*env)->folderName());
    }
    for (const FocusLayerKind k : FocusLayerKinds::allCases) {
      if (const auto it = focusLayers_.find(k); it != focusLayers_.end()) {
        out.push_back("layers/" + it->second->envelope().folderName());
      }
    }
  });
  return out;
}

std::optional<CaptureTarget> PointerAXSampler::currentTarget() {
  std::optional<CaptureTarget> out;
  services_.work.sync([&] { out = target_; });
  return out;
}

PointerAXSampler::Stats PointerAXSampler::currentStats() {
  std::shared_ptr<PointerSampler> sampler;
  Stats copy;
  services_.work.sync([&] {
    sampler = sampler_;
    copy = stats_;
  });
  if (sampler) {
    copy.monitorInstalled = sampler->monitorInstalled();
    copy.monitorEventsSeen = sampler->monitorEventsSeen();
    copy.pressedOnGridTicks = sampler->pressedOnGridTicks();
  }
  return copy;
}

std::expected<void, SideChannelError> PointerAXSampler::stop() {
  {
    std::lock_guard lock(mu_);
    if (lifecycle_ != 1) return {};
    lifecycle_ = 2;
  }
  std::shared_ptr<PointerSampler> sampler;
  std::shared_ptr<AXNotificationObserver> observer;
  services_.work.sync([&] {
    sampler = sampler_;
    observer = observer_;
  });
  if (sampler) sampler->stop();
  if (observer) observer->stop();
  std::expected<void, LayerError> finished;
  services_.work.sync([&] { finished = finish(); });
  // The notification thread calls into the accessibility interface, which need not outlive the
  // sampler: let it end (a stop wakes it at once).
  if (observer) observer->waitEnded(2.0);
  if (!finished) return std::unexpected(diagnostic(finished.error()));
  return {};
}

std::expected<void, LayerError> PointerAXSampler::finish() {
  finished_ = true;
  pollTimer_.cancel();
  pollTimer_ = {};
  if (areaObserver_) {
    if (!stats_.axEventsObserverInstalled) stats_.axEventsObserverInstalled = !areaObserver_->installed().empty();
    areaObserver_->stop();
    retiredObservers_.push_back(std::exchange(areaObserver_, nullptr));
  }
  // Their threads call into the accessibility interface, which need not outlive the sampler.
  for (const auto& o : retiredObservers_) o->waitEnded(2.0);
  retiredObservers_.clear();
  const auto finishNs = static_cast<uint64_t>(services_.clock.monotonicNanos());
  pointerCoverage_.finish(finishNs);
  axCoverage_.finish(finishNs);
  areaAppCoverage_.finish(finishNs);
  // Every counted notification ends up in exactly one row.
  drainAXEvents(finishNs);

  if (ax_) {
    using Case = ManualAccessibilityLever::State::Case;
    if (options_.census && lever_.which == Case::forcedOn) {
      if (const auto hit = ax_->windowHit(*target_)) {
        const auto c = AXCensus::count(*reader_, hit->chain.front().element, 5000, 3000);
        stats_.censusAfter = Stats::Counts{
            {"nodes", c.nodes}, {"labelled", c.labelled}, {"ms", c.ms}, {"capped", c.capped ? 1 : 0}};
      }
    }
    stats_.manualAccessibilityRestored =
        ManualAccessibilityLever::giveBack(*services_.accessibility, reader_->app(), lever_);
    stats_.axCalls = reader_->calls();
    stats_.axTimeouts = reader_->timeouts();
  }
  if (areaAX_) {
    stats_.manualAccessibilityRestored = areaAX_->restoreAll();
    stats_.axCalls = areaAX_->calls();
    stats_.axTimeouts = areaAX_->timeouts();
    std::vector<std::string> parts;
    for (const auto& [slug, n] : areaAX_->leverSummary()) parts.push_back(fmt::format("{}={}", slug, n));
    stats_.manualAccessibility = fmt::format("per-app {}", fmt::join(parts, ","));
  }

  // Every payload is flushed and closed before any header is written, so that a header that
  // cannot be written leaves no rows behind in an unflushed file.
  for (const auto& [key, log] : {std::pair{"pointer", pointerLog_.get()}, std::pair{"ax", axLog_.get()},
                                 std::pair{"hints", hintsLog_.get()}}) {
    log->closeFile();
    stats_.rows[key] = log->rowsWritten();
    stats_.bytes[key] = log->bytesWritten();
  }
  for (auto& [k, file] : focusLayers_) {
    file->log().closeFile();
    stats_.rows[std::string(screen::rawValue(k))] = file->log().rowsWritten();
    stats_.bytes[std::string(screen::rawValue(k))] = file->log().bytesWritten();
  }

  const CoverageClaim::Span whole{utcText(startNs_), utcText(finishNs)};
  const auto convert = [&](const CoverageTracker& t) {
    std::vector<CoverageClaim::Gap> gaps;
    for (const auto& g : t.gaps()) gaps.push_back({utcText(g.startNs), utcText(g.endNs), g.reason, std::nullopt});
    return gaps;
  };
  const CoverageClaim pointerClaim{{whole}, convert(pointerCoverage_)};
  stats_.gaps = static_cast<int64_t>(pointerClaim.gaps.size());
  if (auto w = pointerEnv_->write(pointerDir_, pointerClaim); !w) return w;

  // Without a reader the accessibility layers claim one whole-take gap.
  CoverageClaim axClaim{
      {},
      {{whole.startUTC, whole.endUTC,
        std::string(stats_.axTrusted ? GapReason::noTargetProcess : GapReason::axPermissionMissing), std::nullopt}}};
  if (ax_ || areaAX_) {
    axClaim = CoverageClaim{{whole}, convert(axCoverage_)};
    for (const auto& g : areaAppCoverage_.gaps()) {
      axClaim.gaps.push_back({utcText(g.startNs), utcText(g.endNs), g.reason, g.bundleID});
    }
  }
  // No notification observer runs in this take: with a target application, the ax-events layer
  // says so.
  const CoverageClaim eventsClaim =
      !ax_ || stats_.axEventsObserverInstalled
          ? axClaim
          : CoverageClaim{{}, {{whole.startUTC, whole.endUTC, std::string(GapReason::axObserverNotInstalled),
                                std::nullopt}}};
  if (auto w = axEnv_->write(axDir_, axClaim); !w) return w;
  if (auto w = hintsEnv_->write(hintsDir_, CoverageClaim{{whole}, {}}); !w) return w;
  for (const FocusLayerKind k : FocusLayerKinds::allCases) {
    const auto it = focusLayers_.find(k);
    if (it == focusLayers_.end()) continue;
    const CoverageClaim claim = k == FocusLayerKind::geometry   ? CoverageClaim{{whole}, {}}
                                : k == FocusLayerKind::axEvents ? eventsClaim
                                                                : axClaim;
    if (auto w = it->second->envelope().write(it->second->dir(), claim); !w) return w;
  }
  return {};
}

}  // namespace tal::screen
