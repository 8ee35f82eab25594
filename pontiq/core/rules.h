#pragma once
// Pure rules that turn what the protocol library and the parent give the helper into what the
// parent sees: error codes, close reasons, room-state fields, low-S signatures, display names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pontiq/core/words.h"

namespace pontiq::core {

struct RoomStateFields {
  RoomRec rec = RoomRec::unknown;
  std::optional<int64_t> countdownS;  // only while rec is countdown
  std::optional<RoomMic> mic;
  std::optional<RoomAudioHealth> audio;
  std::optional<RoomScreen> screen;
  bool operator==(const RoomStateFields&) const = default;
};

struct DisplayNameVerdict {
  std::optional<std::string> name;          // ok: the trimmed name
  std::optional<DisplayNameReason> reason;  // rejected: why
  static DisplayNameVerdict ok(std::string n) { return {std::move(n), std::nullopt}; }
  static DisplayNameVerdict rejected(DisplayNameReason r) { return {std::nullopt, r}; }
  bool isOK() const { return name.has_value(); }
  bool operator==(const DisplayNameVerdict&) const = default;
};

RoomErrorCode errorCode(uint32_t forStatus, RoomOp op);
RoomCloseReason closeReason(const std::optional<std::string>& fromSlug);
// The library's closed event carries its close reason as "reason=<word>[ code=<word>]"; the
// word after "reason=" up to the first blank is the slug (a bare word is taken as it is).
std::optional<std::string> closeSlugFromLibraryText(const std::optional<std::string>& text);
RoomStateFields roomStateFields(uint32_t recording, uint32_t countdownS, uint32_t flags);
std::vector<uint8_t> lowSSignature(const std::vector<uint8_t>& signature);
DisplayNameVerdict checkDisplayName(std::string_view name);

}  // namespace pontiq::core
