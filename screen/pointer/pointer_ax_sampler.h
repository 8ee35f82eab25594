#pragma once
// The pointer and accessibility side channel of a take ("pointer-ax"): samples the pointer ten
// times a second on the take's grid and writes the nine layers under the take's "layers" folder,
// each a header and a file of rows, with the target's geometry, the user's marks, keyframe hints,
// coverage claims and statistics. Every piece of recording state lives on one serial work queue.
//
// With the accessibility grant, the element under the pointer is asked for (of the target's
// application, or of whatever application lies under the pointer in an area capture) and bounded
// snapshots of the tree around it go to the ax-tree layer, so that every reference a row carries
// resolves to a node row. Without the grant the pointer, hints and geometry layers are recorded and
// the accessibility layers claim a whole-take gap.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/accessibility/accessibility.h"
#include "platform/pointer/pointer.h"
#include "screen/ax/area_ax.h"
#include "screen/ax/ax_events.h"
#include "screen/ax/ax_identity.h"
#include "screen/ax/ax_notifications.h"
#include "screen/ax/ax_selection.h"
#include "screen/ax/manual_accessibility.h"
#include "screen/capture/side_channel.h"
#include "screen/capture/take_model.h"
#include "screen/capture/window_geometry.h"
#include "screen/layers/coverage_tracker.h"
#include "screen/layers/keyframe_hints.h"
#include "screen/layers/layer_file.h"
#include "screen/layers/layer_kinds.h"
#include "screen/pointer/focus_rows.h"
#include "screen/pointer/geometry_rows.h"
#include "screen/pointer/pointer_rows.h"
#include "screen/pointer/pointer_sampler.h"
#include "screen/pointer/sampler_stats.h"

namespace tal::screen {

// At most one post-click snapshot waits: a left press cancels it, a newer release replaces it.
struct PostClickScheduler {
  static constexpr uint64_t delayNs = 600'000'000;
  struct Pending {
    int64_t generation = 0;
    uint64_t dueNs = 0;
    bool operator==(const Pending&) const = default;
  };
  std::optional<Pending> pending;
  int64_t generation = 0;

  void leftDown() { pending.reset(); }
  Pending leftUp(uint64_t ns) {
    ++generation;
    pending = Pending{generation, ns + delayNs};
    return *pending;
  }
  bool fire(int64_t g) {
    if (!pending || pending->generation != g) return false;
    pending.reset();
    return true;
  }
};

class PointerAXSampler final : public SideChannel, public std::enable_shared_from_this<PointerAXSampler> {
 public:
  using Stats = PointerAXStats;

  struct Options {
    std::string conversationID = std::string(LayerEnvelope::unboundConversation);
    std::optional<std::string> recordingRef;  // boundary reference; the take id when none
    bool census = false;
    int64_t snapshotIntervalMs = 5000;
    int64_t maxSnapshotNodes = 400;
  };

  // Everything the side channel reads from outside; every reference outlives the sampler.
  struct Services {
    const base::Clock& clock;     // monotonic time is the host clock; wall time dates layer ids
    base::SerialQueue& work;      // "lab.talvane.screen.pointer.work"
    base::SerialQueue* grid;      // where pointer ticks run; nothing for the pointer sampler's own thread
    base::SerialQueue& mainQueue;  // where the button monitor lives
    platform::pointer::Pointer& pointer;
    // Null: CursorNamer::shared().
    std::function<std::optional<std::string>()> cursorName;
    // The on-screen windows, front to back.
    std::function<std::vector<TargetGeometry::WindowEntry>()> windowList;
    // The target after its window took these bounds.
    std::function<CaptureTarget(const CaptureTarget&, const Rect&)> resolveGeometry;
    std::function<bool(uint32_t displayID)> displayAsleep;
    // The bundle identifier of a running process (the workspace's); nothing when gone or none.
    std::function<std::optional<std::string>(int32_t pid)> bundleID;
    int32_t ownPID = 0;
    // Other applications' accessibility trees; nothing reads none (as when not trusted).
    platform::accessibility::Accessibility* accessibility = nullptr;
    // A fresh layer identifier for a creation date; null: LayerIDs::layerID.
    std::function<std::string(UtcTime)> layerID;
    // What the services above refer to, when the sampler is to keep it alive.
    std::shared_ptr<void> owned;
    // The name a running process shows (the workspace's); nothing when gone.
    std::function<std::optional<std::string>(int32_t pid)> localizedName;
  };

  struct Mark {
    int64_t seq = 0;
    int64_t tMs = 0;
    std::string tUTC;
    bool operator==(const Mark&) const = default;
  };
  enum class MarkRefusal { notRecording, writeFailed };
  static std::string_view rawValue(MarkRefusal r);

  static std::shared_ptr<PointerAXSampler> create(Options options, Services services);
  // Over the live desktop of the named X display (nullptr: $DISPLAY): its window list, displays,
  // workspace (WM_CLASS class as bundle identifier), pointer and cursors; ticks on a thread of
  // their own, the work on a queue of its own, the button monitor on `mainQueue`. Without a
  // reachable display the pointer stays at the origin, no monitor is installed and the window list
  // is empty. Other applications' trees are read through the program's `accessibility`, which
  // outlives the sampler.
  static std::shared_ptr<PointerAXSampler> createLive(Options options, base::SerialQueue& mainQueue,
                                                      platform::accessibility::Accessibility& accessibility,
                                                      const char* displayName = nullptr);

  std::string_view name() const override { return "pointer-ax"; }
  std::expected<void, SideChannelError> start(const CaptureTarget& target, const std::string& outDir,
                                              const ClockAnchor& anchor) override;
  void targetDidChange(const CaptureTarget& target, uint64_t atHostNs) override;
  std::expected<void, SideChannelError> stop() override;

  std::expected<Mark, MarkRefusal> mark(uint64_t atHostNs);
  ~PointerAXSampler() override;

  std::optional<std::string> takeID() const;
  void setTakeID(std::optional<std::string> id);
  std::vector<std::string> excludedBundleIDs() const;
  void setExcludedBundleIDs(std::vector<std::string> ids);

  // "layers/<kind>.<id>" of the layers that exist, in creation order. Not from the work queue.
  std::vector<std::string> layerDirs();
  std::optional<CaptureTarget> currentTarget();
  Stats currentStats();

  // The start target as every header gives it, its label suffix, and a header's payload pointer.
  OJSON targetInitial() const { return targetInitial_; }
  std::string labelSuffix() const { return labelSuffix_; }
  static OJSON refs(std::string_view payloadName) { return LayerHeaders::refs(payloadName); }

  // Whether an element's labels may be written: for an area, what the area shows of it; otherwise
  // only when it resolved into the recording. Work queue only.
  bool labelsAllowed(const AXNodeInfo& info, bool inRecording, int32_t pid, const AreaOcclusion* occlusion) const;
  // The snapshotter that reads the element, or of the focused application. Work queue only.
  AXSnapshotter* snapshotterFor(const AXUIElement& element);
  AXSnapshotter* focusSnapshotter();

  // The pointer sampler's tick callback: counts the tick as outstanding and hands it to the work
  // queue; with two or more earlier ticks still outstanding, it goes without accessibility work.
  void enqueue(const PointerSampler::Tick& tick);

  static constexpr uint64_t pollIntervalNs = 250'000'000;
  static constexpr uint64_t focusCoalesceNs = 300'000'000;
  static constexpr uint64_t areaFrontCheckNs = 500'000'000;
  static constexpr uint64_t windowLookupNs = 1'000'000'000;
  static constexpr uint64_t recentPointerHitNs = 500'000'000;
  // An accessibility notification of the observed application, from any thread (the observer's
  // handler): handled on the work queue.
  void axNotification(AXEventNote note, const AXUIElement& element, uint64_t ns);

 private:
  friend struct PointerAXSamplerFocusPeer;

  // The element the focus poll last saw, with the chain read from it and who read it.
  struct FocusState {
    AXUIElement element;
    AXSubject subject;
    AXSnapshotter* snapshotter = nullptr;
  };
  struct WebArea {
    AXUIElement element;
    std::optional<std::string> title;
  };
  PointerAXSampler(Options options, Services services);

  std::expected<void, LayerError> setUp(const CaptureTarget& target, const std::string& outDir,
                                        const ClockAnchor& anchor);
  void handleTick(const PointerSampler::Tick& tick, bool skipAX);
  void handleButton(const PointerSampler::ButtonEvent& event);
  std::optional<AXHit> hitTest(Point p);
  void snapshot(std::string_view reason, const AXHit& anchor, uint64_t ns, bool chainOnly);
  std::optional<std::string> ensureWritten(const std::optional<AXHit>& hit, uint64_t ns);
  void schedulePostClick(uint64_t ns);
  void firePostClick(int64_t generation);
  std::optional<AXHit> resolved(const std::optional<AXUIElement>& element);
  void giveBackLever();
  void refreshGeometry(const std::vector<TargetGeometry::WindowEntry>& windows, uint64_t ns);
  void applyGeometry(const CaptureTarget& changed, uint64_t ns, bool fromVideo);
  void emitGeometry(uint64_t ns);
  bool isExcluded(int32_t pid);
  void hint(KeyframeHints::Reason r, uint64_t ns, OJSON::Object detail);
  void append(NDJSONAppender* log, const OJSON& row);
  struct Stamp {
    std::string tUTC;
    int64_t tMs = 0;
  };
  Stamp stamp(uint64_t ns) const;
  std::string utcText(uint64_t ns) const;
  std::expected<void, LayerError> finish();

  // Focus tracking and the focus layers, all on the work queue.
  void startPolls();
  void schedulePoll(uint64_t dueNs);
  void handleFocus(const AXUIElement& element, uint64_t ns);
  void pollFocusLayers();
  void retargetAreaObserver(uint64_t ns);
  void pollEditActivity(uint64_t ns, bool sameElement);
  void pollNavigation(uint64_t ns);
  void pollScroll(uint64_t ns);
  static std::optional<size_t> scrollAreaIndex(const AXHit& hit);
  LayerFile* focusLayer(FocusLayerKind kind);
  int lifecycle() const;

  // The ax-events layer and the selection layer, on the work queue.
  void handleAXEvent(AXEventNote note, const AXUIElement& element, uint64_t ns);
  void scheduleAXEventFlush(AXEventNote note, uint64_t atNs);
  void flushAXEvent(AXEventNote note);
  void writeAXEvent(AXEventNote note, const std::optional<AXUIElement>& element, uint64_t ns, int64_t count);
  void rememberSecure(const AXUIElement& element);
  // Writes the rows still held back by coalescing, stamped `ns`.
  void drainAXEvents(uint64_t ns);
  void writeSelection(uint64_t ns, const std::optional<AXUIElement>& fallback);
  // Closes the open text selection unless it lies on `keepingOpenOn`.
  void endSelection(uint64_t ns, const std::optional<std::string>& keepingOpenOn);
  bool selectionInArea(const SelectionRows::Selection& reading, const AXNodeInfo& info, int32_t pid);

  // Destroyed last: everything below may refer to it.
  std::shared_ptr<void> owned_;
  const Options options_;
  const Services services_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  int64_t pendingTicks_ = 0;
  std::optional<std::string> takeID_;
  std::vector<std::string> excludedBundleIDs_;
  int lifecycle_ = 0;  // 0 idle, 1 running, 2 stopped

  // Work queue only.
  std::string outDir_;
  std::optional<ClockAnchor> anchor_;
  std::optional<CaptureTarget> target_;
  uint64_t startNs_ = 0;
  bool finished_ = false;
  Stats stats_;
  std::optional<TransitionEmitter> transitions_;
  bool targetOnScreen_ = true;
  GeometryRowGate geometryGate_;
  std::unique_ptr<NDJSONAppender> pointerLog_, axLog_, hintsLog_;
  std::optional<LayerEnvelope> pointerEnv_, axEnv_, hintsEnv_;
  std::string pointerDir_, axDir_, hintsDir_;
  std::map<FocusLayerKind, std::unique_ptr<LayerFile>> focusLayers_;
  uint64_t lastSyncNs_ = 0;
  PointerKinematics kin_;
  DwellHintGate dwellGate_;
  HitReuse hitReuse_;
  std::map<int32_t, bool> excludedPIDs_;
  std::set<std::string> excludedBundles_;
  CoverageTracker pointerCoverage_;
  CoverageTracker axCoverage_;
  PerAppCoverage areaAppCoverage_;
  std::set<std::string> openDowns_;
  std::optional<AXHit> lastHit_;
  std::optional<std::pair<AXHit, uint64_t>> lastPointerHit_;
  PostClickScheduler postClick_;
  // Accessibility reading: the target application's, or per application for an area.
  std::unique_ptr<AXReader> reader_;
  std::unique_ptr<AXSnapshotter> ax_;
  std::unique_ptr<AreaAX> areaAX_;
  ManualAccessibilityLever::State lever_;
  int32_t areaObservedPID_ = 0;
  std::shared_ptr<AXNotificationObserver> areaObserver_;
  // Stopped area observers whose threads may still be winding down; finishing waits for them.
  std::vector<std::shared_ptr<AXNotificationObserver>> retiredObservers_;
  uint64_t lastAreaFrontCheckNs_ = 0;
  base::TaskHandle pollTimer_;
  uint64_t lastFocusNs_ = 0;
  std::optional<FocusState> focus_;
  EditActivityTracker editTracker_;
  ScrollTracker scrollTracker_;
  NavigationTracker navigationTracker_;
  std::optional<AXUIElement> windowElement_;
  uint64_t lastWindowLookupNs_ = 0;
  std::optional<WebArea> webArea_;
  // Notifications of the target application, and what the ax-events and selection layers keep.
  std::shared_ptr<AXNotificationObserver> observer_;
  AXEventCoalescer axEvents_;
  std::map<AXEventNote, AXUIElement> axEventPendingElement_;
  std::set<AXEventNote> axEventFlushScheduled_;
  std::vector<AXUIElement> knownSecure_;  // secure text fields, at most 16, oldest first
  SelectionGate selectionGate_;
  int64_t snapshotSeq_ = 0;
  std::set<std::string> writtenRefs_;
  std::optional<uint64_t> lastIntervalSnapshotNs_;
  int64_t markSeq_ = 0;
  std::shared_ptr<PointerSampler> sampler_;
  OJSON targetInitial_;
  std::string labelSuffix_;
};

// The channels a capture gets by default: one pointer side channel with default options over the
// live desktop, its button monitor on the process's main queue. Nothing is started.
SideChannelList makeDefaultSideChannels();

}  // namespace tal::screen
