#pragma once
// The grant a link holds: what pairing, accepting an offer and renewal give the client.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/core/payloads.h"

namespace talpontiq::client {

struct Grant {
  std::vector<uint8_t> grant;  // the hold grant's COSE_Sign1 bytes as received
  std::string hold_id;
  std::vector<core::messages::Scope> scopes;  // in the order received, repeats kept
  core::messages::Role role = core::messages::Role::Owner;
  uint64_t expires_at = 0;  // Unix seconds

  friend bool operator==(const Grant&, const Grant&) = default;
};

// `Grant { hold_id: "…", scopes: [camera, mic], role: owner, expires_at: 123, .. }`: never the grant bytes.
std::ostream& operator<<(std::ostream& os, const Grant& g);

}  // namespace talpontiq::client
