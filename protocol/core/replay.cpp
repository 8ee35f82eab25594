#include "protocol/core/replay.h"

#include <limits>
#include <vector>

namespace talpontiq::core::replay {

namespace {

// (expires - now, 0 when negative) + 1, saturating.
uint64_t retry_after(uint64_t expires, uint64_t now) {
  const uint64_t diff = expires > now ? expires - now : 0;
  return diff == std::numeric_limits<uint64_t>::max() ? diff : diff + 1;
}

}  // namespace

void ReplayCache::purge(uint64_t now) {
  while (!by_expiry_.empty() && std::get<0>(*by_expiry_.begin()) < now) {
    const auto [expires, fp, nonce] = *by_expiry_.begin();
    remove(fp, nonce);
  }
}

void ReplayCache::remove(const keys::Fingerprint& fingerprint, const Nonce& nonce) {
  auto it = slots_.find({fingerprint, nonce});
  if (it == slots_.end()) return;
  by_expiry_.erase({it->second.expires, fingerprint, nonce});
  slots_.erase(it);
  auto c = per_client_.find(fingerprint);
  if (c != per_client_.end() && --c->second == 0) per_client_.erase(c);
}

bool ReplayCache::contains(const keys::Fingerprint& fingerprint, const Nonce& nonce) const {
  return slots_.contains({fingerprint, nonce});
}

void ReplayCache::remove_if(const std::function<bool(const Slot&)>& match) {
  std::vector<Key> doomed;
  for (const auto& [key, slot] : slots_) {
    if (match(slot)) doomed.push_back(key);
  }
  for (const auto& [fp, nonce] : doomed) remove(fp, nonce);
}

size_t ReplayCache::count_for(const keys::Fingerprint& fingerprint) const {
  auto it = per_client_.find(fingerprint);
  return it == per_client_.end() ? 0 : it->second;
}

std::expected<void, Error> ReplayCache::check_and_insert(NewEntry entry, uint64_t now) {
  purge(now);
  if (slots_.contains({entry.fingerprint, entry.nonce})) {
    return std::unexpected(Error{error::ErrorCode::ClientSig, std::nullopt});
  }
  if (count_for(entry.fingerprint) >= kPerClientLimit) {
    // Only this client's range of slots is walked (at most a handful of entries).
    std::optional<uint64_t> earliest;
    for (auto it = slots_.lower_bound({entry.fingerprint, Nonce{}});
         it != slots_.end() && it->first.first == entry.fingerprint; ++it) {
      if (!earliest || it->second.expires < *earliest) earliest = it->second.expires;
    }
    return std::unexpected(Error{error::ErrorCode::RateLimited, earliest ? retry_after(*earliest, now) : 1});
  }
  if (slots_.size() >= capacity_) {
    const uint64_t r = by_expiry_.empty() ? 1 : retry_after(std::get<0>(*by_expiry_.begin()), now);
    return std::unexpected(Error{error::ErrorCode::Busy, r});
  }
  ++per_client_[entry.fingerprint];
  by_expiry_.emplace(entry.expires, entry.fingerprint, entry.nonce);
  slots_.emplace(Key{entry.fingerprint, entry.nonce}, Slot{std::move(entry.hold_id), entry.expires, entry.epoch});
  return {};
}

bool ReplayCache::consistent() const {
  if (slots_.size() != by_expiry_.size()) return false;
  std::map<keys::Fingerprint, size_t> counts;
  for (const auto& [key, slot] : slots_) {
    if (!by_expiry_.contains({slot.expires, key.first, key.second})) return false;
    ++counts[key.first];
  }
  return counts == per_client_;
}

}  // namespace talpontiq::core::replay
