#pragma once
// The gate between the library's host-state JSON (outside input) and the `room_host` event:
// keeps only fields of the expected type and size, bounds every text and list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pontiq/core/words.h"

namespace pontiq::core {

inline constexpr size_t maxHostStateBytes = 65'536;

struct HostTeam {
  std::string id;
  std::string name;
  bool operator==(const HostTeam&) const = default;
};

struct HostStateFields {
  HostState state = HostState::unavailable;
  HostMode mode = HostMode::team;
  std::optional<std::string> userCode;
  std::optional<std::string> verificationURI;
  std::optional<int64_t> expiresInS;
  std::optional<std::string> userID;
  // Absent: no team named; present holding nothing: explicitly no team; present with an id.
  std::optional<std::optional<std::string>> teamID;
  std::optional<std::vector<HostTeam>> teams;
  std::optional<std::string> reason;
  bool operator==(const HostStateFields&) const = default;
};

// The diagnostic form; never shows the user code.
std::string describe(const HostStateFields& f);
std::ostream& operator<<(std::ostream& os, const HostStateFields& f);

bool isHostUserCode(std::string_view text);
std::optional<HostStateFields> hostStateFields(std::string_view fromJSON);

}  // namespace pontiq::core
