#pragma once
// The per-appearance cache of whether a box allows auto-linking. A box's answer costs a resolve and
// an HTTPS request, so it is read once per appearance; reads run beside the browser and may finish
// after their box has gone or come back, so every answer is checked against the appearance's token.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pontiq::core {

struct Appearance {
  std::string boxID;
  uint64_t token = 0;
  bool operator==(const Appearance&) const = default;
};

class AutoLinkLedger {
 public:
  // The appearances that are new, in ascending box-id order; boxes no longer present are forgotten.
  std::vector<Appearance> sync(const std::set<std::string>& present);
  std::optional<uint64_t> token(const std::string& boxID) const;
  bool answer(const std::string& boxID) const;
  bool isCurrent(const std::string& boxID, uint64_t token) const;
  // Stores the answer only while the token is still the box's current one.
  bool record(const std::string& boxID, uint64_t token, bool answer);
  // Forgets every box; tokens are never handed out again.
  void reset();

 private:
  mutable std::mutex lock_;
  uint64_t lastToken_ = 0;
  std::map<std::string, uint64_t> tokens_;
  std::map<std::string, bool> answers_;
};

// One read of a box's answer. The lock is never held while `resolve` or `fetch` run (they block for
// seconds). Nothing when the appearance ended; false when the box did not resolve.
template <typename Resolve, typename Fetch>
std::optional<bool> readAutoLinkAnswer(const AutoLinkLedger& ledger, const std::string& boxID, uint64_t token,
                                       Resolve&& resolve, Fetch&& fetch) {
  if (!ledger.isCurrent(boxID, token)) return std::nullopt;
  auto target = std::forward<Resolve>(resolve)();
  if (!target) return false;
  if (!ledger.isCurrent(boxID, token)) return std::nullopt;
  return static_cast<bool>(std::forward<Fetch>(fetch)(std::move(*target)));
}

}  // namespace pontiq::core
