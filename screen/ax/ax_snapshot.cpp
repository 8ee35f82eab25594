#include <map>

#include <fmt/format.h>

#include "screen/ax/ax_identity.h"
#include "screen/ax/ax_text.h"
#include "screen/layers/layer_ids.h"

namespace tal::screen {

namespace {

OJSON text(const std::string& s) { return s.empty() ? OJSON::null() : OJSON::s(s); }
OJSON flag(const std::optional<bool>& b) { return b ? OJSON::b(*b) : OJSON::null(); }

}  // namespace

AXHitOutcome AXSnapshotter::resolve(const AXUIElement& element, const CaptureTarget& target) {
  if (reader_.breakerOpen()) return {AXHitOutcome::Unavailable{}};
  const bool area = target.kind == CaptureTarget::Kind::area;
  const auto chain = reader_.chain(element, kChainDepth, area);
  if (!chain) {
    if (reader_.breakerOpen()) return {AXHitOutcome::Unavailable{}};
    return {AXHitOutcome::WrongWindow{}};
  }
  if (!area) {
    const auto frame = chain->back().info.frame();
    if (!frame || !AXReader::framesMatch(*frame, target.frame, kTargetTolerance)) return {AXHitOutcome::WrongWindow{}};
  }
  return {ancestorHit(*chain, 0)};
}

std::optional<AXHit> AXSnapshotter::windowHit(const CaptureTarget& target) {
  if (reader_.breakerOpen()) return std::nullopt;
  auto window = reader_.window(target.frame, kTargetTolerance);
  if (!window) return std::nullopt;
  std::vector<AXChainLink> chain{AXChainLink{window->first, std::move(window->second)}};
  AXIdentity identity = identities(chain).front();
  std::string ref = AXRefRule::ref(identity);
  return AXHit{std::move(chain), std::move(identity), std::move(ref)};
}

OJSON AXSnapshotter::nodeRow(const std::string& tUTC, const std::string& snapshot, const std::string& ref,
                             const std::optional<std::string>& parent, int64_t depth, const AXNodeInfo& info,
                             const std::optional<std::string>& value, const CaptureTarget& target,
                             const std::optional<std::string>& redacted) {
  const auto frame = info.frame();
  OJSON::Object row{
      {"t_utc", OJSON::s(tUTC)},
      {"snapshot", OJSON::s(snapshot)},
      {"ax_ref", OJSON::s(ref)},
      {"parent", OJSON::s(parent)},
      {"depth", OJSON::i(depth)},
      {"role", text(info.role)},
      {"subrole", text(info.subrole)},
      {"title", text(info.title)},
      {"desc", text(info.desc)},
      {"value", redacted ? OJSON::null() : OJSON::s(value)},
      {"frame", frame ? AXText::targetFrame(*frame, target) : OJSON::null()},
      {"enabled", flag(info.enabled)},
      {"focused", flag(info.focused)},
      {"dom_id", text(info.domID)},
      {"dom_class", text(info.domClass)},
      {"url", text(info.url)},
  };
  if (redacted) row.emplace_back("redacted", OJSON::s(*redacted));
  return OJSON::object(std::move(row));
}

AXSnapshotter::Result AXSnapshotter::snapshot(const AXHit& anchor, const std::string& snapshotID,
                                              const std::string& tUTC, const CaptureTarget& target, bool chainOnly,
                                              const std::set<std::string>& alreadyWritten,
                                              const AreaOcclusion* occlusion) {
  const uint64_t start = reader_.hostNowNs();
  const bool area = target.kind == CaptureTarget::Kind::area;
  const auto maxRows = static_cast<size_t>(std::max(0, maxNodes_));
  Result out;
  std::map<std::string, int64_t> keyCounts;
  const auto limitReached = [&] { return out.nodeRows.size() >= maxRows || reader_.hostNowNs() - start > budgetNs(); };
  const auto mint = [&](const AXIdentity& identity) {
    const std::string key = AXRefRule::key(identity);
    const int64_t k = keyCounts[key]++;
    return k == 0 ? AXRefHash::ref(key) : AXRefHash::ref(fmt::format("{}#{}", key, k));
  };
  const auto decisionFor = [&](const AXNodeInfo& info) {
    return area ? AreaTextPolicy::decision(info, target, reader_.pid(), occlusion) : AreaTextPolicy::Decision{};
  };
  const auto write = [&](const AXUIElement& element, const AXNodeInfo& info, const std::string& ref,
                         const std::optional<std::string>& parent, int64_t depth, const AreaTextPolicy::Decision& d) {
    const auto published = AXNodeText::publish(element, info, reader_, target, d);
    out.nodeRows.push_back(
        nodeRow(tUTC, snapshotID, ref, parent, depth, published.info, published.value, target, published.redacted));
  };
  const auto walked = [&](const AXNodeInfo& info, std::vector<std::string> ancestry, const std::string& inheritedDoc) {
    const std::string& label = info.title.empty() ? info.desc : info.title;
    const std::string doc =
        info.role == "AXWebArea" && !info.url.empty() ? AXRefRule::documentKey(info.url) : inheritedDoc;
    return AXIdentity{reader_.pid(), info.role,       info.subrole, label, info.domID, info.axIdentifier,
                      info.chromeNodeID, doc,          std::move(ancestry)};
  };
  const auto finish = [&] {
    out.nodeCount = static_cast<int64_t>(out.nodeRows.size());
    out.walkMs = static_cast<int64_t>((reader_.hostNowNs() - start) / 1'000'000);
    return std::move(out);
  };

  const std::vector<AXChainLink> topDown(anchor.chain.rbegin(), anchor.chain.rend());
  const size_t n = topDown.size();
  if (n == 0) return finish();
  const auto ids = identities(topDown);
  std::vector<std::string> chainRefs;
  for (size_t i = 0; i < n; ++i) {
    if (limitReached()) {
      out.capped = true;
      return finish();
    }
    chainRefs.push_back(mint(ids[i]));
    if (chainOnly && i + 1 != n && !alreadyWritten.empty() && alreadyWritten.contains(chainRefs[i])) continue;
    const auto parent = i == 0 ? std::nullopt : std::optional<std::string>(chainRefs[i - 1]);
    write(topDown[i].element, topDown[i].info, chainRefs[i], parent, static_cast<int64_t>(i),
          decisionFor(topDown[i].info));
  }
  if (chainOnly) return finish();

  const AXIdentity& hitIdentity = ids[n - 1];
  const std::string& hitRef = chainRefs[n - 1];
  std::vector<std::string> childAncestry = hitIdentity.ancestry;
  childAncestry.push_back(AXRefRule::ancestryEntry(hitIdentity.role, hitIdentity.label));
  const AXUIElement& hitElement = anchor.chain.front().element;

  bool cappedInSiblings = false;
  if (n >= 2) {
    if (limitReached()) {
      out.capped = cappedInSiblings = true;
    } else {
      const auto places = static_cast<int64_t>(maxRows - out.nodeRows.size()) + 1;
      for (const auto& child : reader_.children(topDown[n - 2].element, places)) {
        if (limitReached()) {
          out.capped = cappedInSiblings = true;
          break;
        }
        if (platform::accessibility::sameElement(child, hitElement)) continue;
        const auto info = reader_.info(child);
        if (!info) continue;
        const auto d = decisionFor(*info);
        if (area && !d.walk) continue;
        const auto identity = walked(*info, hitIdentity.ancestry, ids[n - 2].documentURL);
        write(child, *info, mint(identity), chainRefs[n - 2], static_cast<int64_t>(n - 1), d);
      }
    }
  }

  struct Entry {
    AXUIElement element;
    std::string ref;
    std::vector<std::string> ancestry;
    std::string doc;
  };
  std::vector<Entry> frontier{Entry{hitElement, hitRef, childAncestry, hitIdentity.documentURL}};
  for (int level = 0; level < 2; ++level) {
    if (level == 1 && cappedInSiblings) break;
    const auto depth = static_cast<int64_t>(n) + level;
    std::vector<Entry> next;
    for (const auto& entry : frontier) {
      const auto places = static_cast<int64_t>(maxRows - out.nodeRows.size());
      for (const auto& child : reader_.children(entry.element, places)) {
        if (limitReached()) {
          out.capped = true;
          return finish();
        }
        const auto info = reader_.info(child);
        if (!info) continue;
        const auto d = decisionFor(*info);
        if (area && !d.walk) continue;
        const auto identity = walked(*info, entry.ancestry, entry.doc);
        const std::string ref = mint(identity);
        write(child, *info, ref, entry.ref, depth, d);
        auto ancestry = entry.ancestry;
        ancestry.push_back(AXRefRule::ancestryEntry(info->role, info->title.empty() ? info->desc : info->title));
        next.push_back(Entry{child, ref, std::move(ancestry), identity.documentURL});
      }
    }
    frontier = std::move(next);
  }
  return finish();
}

}  // namespace tal::screen
