#pragma once
// The box's memory of accepted hello nonces: a replayed nonce is refused, and one client key
// (4 entries) and all clients together (the capacity) hold only so many unexpired nonces.
// Sans-I/O: times are whole Unix seconds from the caller.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "protocol/core/error.h"
#include "protocol/core/keys.h"

namespace talpontiq::core::replay {

using error::Error;
using Nonce = std::array<uint8_t, 16>;

inline constexpr size_t kPerClientLimit = 4;

struct Slot {
  std::string hold_id;
  uint64_t expires = 0;  // after this second the entry may be forgotten
  uint64_t epoch = 0;
};

// What a hello hands in.
struct NewEntry {
  std::string hold_id;
  keys::Fingerprint fingerprint;
  Nonce nonce{};
  uint64_t epoch = 0;
  uint64_t expires = 0;
};

class ReplayCache {
 public:
  explicit ReplayCache(size_t capacity) : capacity_(capacity) {}

  // Purges what expired before now, then records the nonce, or refuses it: a replay is
  // client-sig, a client at its limit rate-limited, a full cache busy (both with a retry-after).
  std::expected<void, Error> check_and_insert(NewEntry entry, uint64_t now);
  void purge(uint64_t now);
  void remove(const keys::Fingerprint& fingerprint, const Nonce& nonce);
  // Whether recorded, whatever its expiry.
  bool contains(const keys::Fingerprint& fingerprint, const Nonce& nonce) const;
  // Removes every entry whose slot matches.
  void remove_if(const std::function<bool(const Slot&)>& match);

  size_t size() const { return slots_.size(); }
  size_t capacity() const { return capacity_; }
  size_t count_for(const keys::Fingerprint& fingerprint) const;
  // The three structures describe the same entries (for tests).
  bool consistent() const;

 private:
  using Key = std::pair<keys::Fingerprint, Nonce>;
  size_t capacity_;
  std::map<Key, Slot> slots_;
  std::set<std::tuple<uint64_t, keys::Fingerprint, Nonce>> by_expiry_;
  std::map<keys::Fingerprint, size_t> per_client_;
};

}  // namespace talpontiq::core::replay
