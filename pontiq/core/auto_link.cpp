#include "pontiq/core/auto_link.h"

namespace pontiq::core {

std::vector<Appearance> AutoLinkLedger::sync(const std::set<std::string>& present) {
  std::lock_guard g(lock_);
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    answers_.erase(it->first);
    it = tokens_.erase(it);
  }
  std::vector<Appearance> fresh;
  for (const auto& id : present) {  // a std::set walks in ascending byte order
    if (tokens_.contains(id)) continue;
    tokens_[id] = ++lastToken_;
    fresh.push_back({id, lastToken_});
  }
  return fresh;
}

std::optional<uint64_t> AutoLinkLedger::token(const std::string& boxID) const {
  std::lock_guard g(lock_);
  const auto it = tokens_.find(boxID);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

bool AutoLinkLedger::answer(const std::string& boxID) const {
  std::lock_guard g(lock_);
  const auto it = answers_.find(boxID);
  return it != answers_.end() && it->second;
}

bool AutoLinkLedger::isCurrent(const std::string& boxID, uint64_t token) const {
  std::lock_guard g(lock_);
  const auto it = tokens_.find(boxID);
  return it != tokens_.end() && it->second == token;
}

bool AutoLinkLedger::record(const std::string& boxID, uint64_t token, bool answer) {
  std::lock_guard g(lock_);
  const auto it = tokens_.find(boxID);
  if (it == tokens_.end() || it->second != token) return false;
  answers_[boxID] = answer;
  return true;
}

void AutoLinkLedger::reset() {
  std::lock_guard g(lock_);
  tokens_.clear();
  answers_.clear();
}

}  // namespace pontiq::core
