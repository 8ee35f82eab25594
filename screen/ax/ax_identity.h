#pragma once
// Names of accessibility elements that survive a relaunch or a reload: a reference ("axn_" and 16
// hex digits) hashed from the most stable key available: the DOM id, then the application's own
// identifier, then the browser's node id, and only last a path of roles and labels up to the window.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "screen/ax/area_text_policy.h"
#include "screen/ax/ax_reader.h"
#include "screen/capture/take_model.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

struct AXIdentity {
  int32_t pid = 0;
  std::string role;
  std::string subrole;
  std::string label;
  std::string domID;
  std::string axIdentifier;
  std::string chromeNodeID;
  std::string documentURL;
  std::vector<std::string> ancestry;  // window down to the parent
  bool operator==(const AXIdentity&) const = default;
};

struct AXHit {
  std::vector<AXChainLink> chain;  // bottom-up, from the hit node
  AXIdentity identity;
  std::string ref;
};

// What a hit test came to.
struct AXHitOutcome {
  struct WrongWindow {};
  struct NoElement {};
  struct Unavailable {};
  std::variant<AXHit, WrongWindow, NoElement, Unavailable> value;
};

struct AXSubject {
  std::vector<AXChainLink> chain;  // bottom-up, never empty
  std::optional<AXHit> hit;        // only when the chain proved to belong to the target

  const AXChainLink* window() const;
  const AXChainLink* webArea() const;
  const AXChainLink* parentLink() const;
};

namespace AXRefRule {
extern const std::string_view summary;
std::string key(const AXIdentity& identity);
std::string ref(const AXIdentity& identity);
std::string ancestryEntry(std::string_view role, std::string_view label);
std::string documentKey(std::string_view url);
}  // namespace AXRefRule

// Bounded snapshots of one application's tree around the pointer: the identity of nodes, hits
// resolved against the target, and the node rows of the ax-tree layer.
class AXSnapshotter {
 public:
  static constexpr int kChainDepth = 64;
  static constexpr double kTargetTolerance = 4.0;

  struct Result {
    std::vector<OJSON> nodeRows;  // in walk order
    int64_t nodeCount = 0;
    bool capped = false;  // stopped at the node limit or the time budget
    int64_t walkMs = 0;
  };

  // The element as a hit on the target: its chain must end on the target window (any window or
  // the application for an area).
  AXHitOutcome resolve(const AXUIElement& element, const CaptureTarget& target);
  // A one-link hit on the target window itself.
  std::optional<AXHit> windowHit(const CaptureTarget& target);
  // The anchor's chain top-down, then (unless chain-only) its siblings and two levels of its
  // descendants, within the node limit and the walk budget. A chain-only walk leaves out the
  // ancestors already written. `occlusion` is given for area targets only.
  Result snapshot(const AXHit& anchor, const std::string& snapshotID, const std::string& tUTC,
                  const CaptureTarget& target, bool chainOnly, const std::set<std::string>& alreadyWritten,
                  const AreaOcclusion* occlusion);
  // One node row of 16 keys, 17 when redacted.
  static OJSON nodeRow(const std::string& tUTC, const std::string& snapshot, const std::string& ref,
                       const std::optional<std::string>& parent, int64_t depth, const AXNodeInfo& info,
                       const std::optional<std::string>& value, const CaptureTarget& target,
                       const std::optional<std::string>& redacted);

  AXSnapshotter(AXReader& reader, int maxNodes, int64_t budgetMs)
      : reader_(reader), maxNodes_(maxNodes), budgetMs_(budgetMs) {}

  // One identity per link of a top-down chain (window first), in the same order.
  std::vector<AXIdentity> identities(const std::vector<AXChainLink>& topDown) const;
  // The element's chain, and its hit when the chain proves to lie on the target; nothing while the
  // breaker is open or when not even the element can be read.
  std::optional<AXSubject> subject(const AXUIElement& element, const CaptureTarget& target);
  // The hit of the link at `index` of a bottom-up chain (0 ≤ index < size).
  AXHit ancestorHit(const std::vector<AXChainLink>& chain, size_t index) const;

  AXReader& reader() const { return reader_; }
  int maxNodes() const { return maxNodes_; }
  int64_t budgetMs() const { return budgetMs_; }
  uint64_t budgetNs() const { return static_cast<uint64_t>(budgetMs_) * 1'000'000; }

 private:
  AXReader& reader_;
  int maxNodes_;
  int64_t budgetMs_;
};

}  // namespace tal::screen
