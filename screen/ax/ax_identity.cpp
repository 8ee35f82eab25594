#include "screen/ax/ax_identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "screen/layers/layer_ids.h"

namespace tal::screen {

const AXChainLink* AXSubject::window() const {
  if (!chain.empty() && chain.back().info.role == "AXWindow") return &chain.back();
  return nullptr;
}

const AXChainLink* AXSubject::webArea() const {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it->info.role == "AXWebArea") return &*it;
  }
  return nullptr;
}

const AXChainLink* AXSubject::parentLink() const {
  for (size_t i = 1; i < chain.size(); ++i) {
    if (chain[i].info.role != "AXApplication" && !chain[i].info.title.empty()) return &chain[i];
  }
  return nullptr;
}

const std::string_view AXRefRule::summary =
    "axn_ + first 16 hex of SHA-256 over the first applicable key: dom|pid|document|role|AXDOMIdentifier; "
    "axid|pid|role|AXIdentifier; chrome|pid|document|ChromeAXNodeId; path|pid|role|subrole|label|ancestry "
    "(role:label, window down to parent). Repeats within one snapshot hash key#k.";

std::string AXRefRule::key(const AXIdentity& id) {
  if (!id.domID.empty()) return fmt::format("dom|{}|{}|{}|{}", id.pid, id.documentURL, id.role, id.domID);
  if (!id.axIdentifier.empty()) return fmt::format("axid|{}|{}|{}", id.pid, id.role, id.axIdentifier);
  if (!id.chromeNodeID.empty()) return fmt::format("chrome|{}|{}|{}", id.pid, id.documentURL, id.chromeNodeID);
  return fmt::format("path|{}|{}|{}|{}|{}", id.pid, id.role, id.subrole, id.label, fmt::join(id.ancestry, "/"));
}

std::string AXRefRule::ref(const AXIdentity& identity) {
  return AXRefHash::ref(key(identity));
}

std::string AXRefRule::ancestryEntry(std::string_view role, std::string_view label) {
  if (role == "AXWindow") return "AXWindow";
  return fmt::format("{}:{}", role, label);
}

std::string AXRefRule::documentKey(std::string_view url) {
  return std::string(url.substr(0, url.find('#')));
}

std::vector<AXIdentity> AXSnapshotter::identities(const std::vector<AXChainLink>& topDown) const {
  std::vector<AXIdentity> out;
  std::string document;
  std::vector<std::string> ancestry;
  for (const auto& link : topDown) {
    const auto& n = link.info;
    if (n.role == "AXWebArea" && !n.url.empty()) document = AXRefRule::documentKey(n.url);
    const std::string& label = n.title.empty() ? n.desc : n.title;
    out.push_back(AXIdentity{reader_.pid(), n.role, n.subrole, label, n.domID, n.axIdentifier, n.chromeNodeID, document,
                             ancestry});
    ancestry.push_back(AXRefRule::ancestryEntry(n.role, label));
  }
  return out;
}

std::optional<AXSubject> AXSnapshotter::subject(const AXUIElement& element, const CaptureTarget& target) {
  if (reader_.breakerOpen()) return std::nullopt;
  auto chain = reader_.chain(element, kChainDepth, true);
  if (!chain) {
    auto record = reader_.info(element);
    if (!record) return std::nullopt;
    chain = std::vector<AXChainLink>{AXChainLink{element, std::move(*record)}};
  }
  bool proven = target.kind == CaptureTarget::Kind::area;
  if (!proven) {
    const auto& last = chain->back().info;
    const auto frame = last.frame();
    proven = last.role == "AXWindow" && frame && AXReader::framesMatch(*frame, target.frame, kTargetTolerance);
  }
  AXSubject subject{*chain, std::nullopt};
  if (proven) subject.hit = ancestorHit(*chain, 0);
  return subject;
}

AXHit AXSnapshotter::ancestorHit(const std::vector<AXChainLink>& chain, size_t index) const {
  std::vector<AXChainLink> sub(chain.begin() + static_cast<std::ptrdiff_t>(index), chain.end());
  std::vector<AXChainLink> topDown(sub.rbegin(), sub.rend());
  auto ids = identities(topDown);
  AXIdentity identity = ids.back();
  std::string ref = AXRefRule::ref(identity);
  return AXHit{std::move(sub), std::move(identity), std::move(ref)};
}

}  // namespace tal::screen
