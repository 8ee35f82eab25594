#include "screen/pointer/pointer_ax_sampler.h"

#include <fmt/format.h>

#include <filesystem>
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
    std::lock_guard lock(mu_);
    lifecycle_ = 2;
    return std::unexpected(diagnostic(setUpResult.error()));
  }
  std::weak_ptr<PointerAXSampler> weak = weak_from_this();
  auto sampler = PointerSampler::create(
      {services_.clock, services_.grid, services_.mainQueue, services_.pointer}, anchor,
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
  return {};
}

std::expected<void, LayerError> PointerAXSampler::setUp(const CaptureTarget& target, const std::string& outDir,
                                                        const ClockAnchor& anchor) {
  outDir_ = outDir;
  anchor_ = anchor;
  target_ = target;
  startNs_ = static_cast<uint64_t>(services_.clock.monotonicNanos());
  stats_.axTrusted = services_.axTrusted && services_.axTrusted();
  {
    std::lock_guard lock(mu_);
    excludedBundles_ = std::set<std::string>(excludedBundleIDs_.begin(), excludedBundleIDs_.end());
  }
  transitions_.emplace(GeometrySnapshot::from(target));
  targetInitial_ = LayerHeaders::targetInitial(target);
  labelSuffix_ = LayerHeaders::labelSuffix(target);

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
  pointerEnv_ = envelope(kinds[0], LayerHeaders::pointerContent(target));
  axEnv_ = envelope(kinds[1], LayerHeaders::axTreeContent(target, options_.snapshotIntervalMs,
                                                          options_.maxSnapshotNodes, "absent"));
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
    } else {
      // No accessibility reader here: the hit test finds nothing and counts nothing.
      hitReuse_.record(p, target_->frame, ns);
    }
  }

  std::optional<std::string_view> gapReason;
  if (visible) {
    const auto rel = TargetGeometry::targetRelative(p, target_->frame);
    append(pointerLog_.get(),
           PointerRows::visible(tUTC, tMs, rel.x, rel.y, std::llround(p.x), std::llround(p.y), motion.dwellMs, motion.v,
                                std::nullopt, std::nullopt, tick.cursor, PointerRows::isDrag(tick.pressedButtons),
                                occluded ? std::optional<std::string>(AXOcclusion::marker) : std::nullopt));
    if (dwellGate_.shouldEmit(motion.dwellMs, motion.dwellStartNs, !cover.covered)) {
      hint(KeyframeHints::Reason::dwell, ns, {{"dwell_ms", OJSON::i(motion.dwellMs)}, {"ax_ref", OJSON::null()}});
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
    return;
  }

  hitReuse_.invalidate();
  const auto motion = kin_.peek(ns, p);
  const auto rel = TargetGeometry::targetRelative(p, target_->frame);
  // No accessibility reader here: the row carries no reference.
  append(pointerLog_.get(), PointerRows::visible(tUTC, tMs, rel.x, rel.y, std::llround(p.x), std::llround(p.y),
                                                 motion.dwellMs, motion.v, std::nullopt, e.button, e.cursor, false,
                                                 std::nullopt));
  pointerCoverage_.close(ns);
  ++stats_.buttonRowsWritten;
  if (down) {
    openDowns_.insert(b);
    hint(KeyframeHints::Reason::click, ns, {{"ax_ref", OJSON::null()}, {"button", OJSON::s(b)}});
  } else {
    openDowns_.erase(b);
  }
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
  services_.work.sync([&] { sampler = sampler_; });
  if (sampler) sampler->stop();
  std::expected<void, LayerError> finished;
  services_.work.sync([&] { finished = finish(); });
  if (!finished) return std::unexpected(diagnostic(finished.error()));
  return {};
}

std::expected<void, LayerError> PointerAXSampler::finish() {
  finished_ = true;
  const auto finishNs = static_cast<uint64_t>(services_.clock.monotonicNanos());
  pointerCoverage_.finish(finishNs);
  axCoverage_.finish(finishNs);
  areaAppCoverage_.finish(finishNs);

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

  // No accessibility reader runs in this take: the accessibility layers claim one whole-take gap.
  const CoverageClaim axClaim{
      {},
      {{whole.startUTC, whole.endUTC,
        std::string(stats_.axTrusted ? GapReason::noTargetProcess : GapReason::axPermissionMissing), std::nullopt}}};
  if (auto w = axEnv_->write(axDir_, axClaim); !w) return w;
  if (auto w = hintsEnv_->write(hintsDir_, CoverageClaim{{whole}, {}}); !w) return w;
  for (const FocusLayerKind k : FocusLayerKinds::allCases) {
    const auto it = focusLayers_.find(k);
    if (it == focusLayers_.end()) continue;
    const CoverageClaim claim = k == FocusLayerKind::geometry ? CoverageClaim{{whole}, {}} : axClaim;
    if (auto w = it->second->envelope().write(it->second->dir(), claim); !w) return w;
  }
  return {};
}

}  // namespace tal::screen
