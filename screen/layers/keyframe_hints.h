#pragma once
// Moments of a take that are candidates for keyframes (dwell, click, focus change, mark), each a
// row with a reason and a fixed weight, and the gate that lets one dwell earn one hint.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "screen/layers/ojson.h"

namespace tal::screen {

namespace KeyframeHints {

enum class Reason { dwell, click, focusChange, mark };
inline constexpr std::array<Reason, 4> allReasons = {Reason::dwell, Reason::click, Reason::focusChange, Reason::mark};
inline constexpr int64_t dwellThresholdMs = 1500;

std::string_view rawValue(Reason r);  // "dwell", "click", "focus-change", "mark"
std::optional<Reason> reason(std::string_view raw);
double weight(Reason r);

// {"t_utc", "t_ms", "reason", "weight", "detail": {the caller's pairs in order}}
OJSON row(std::string_view tUTC, int64_t tMs, Reason r, OJSON::Object detail = {});
// The keyframe-hints layer's header content, pointing at `refsPath`.
OJSON content(std::string_view refsPath);

}  // namespace KeyframeHints

// At most one dwell hint per dwell: a dwell is known by its start time.
struct DwellHintGate {
  std::optional<uint64_t> firedForStartNs;

  bool shouldEmit(int64_t dwellMs, uint64_t dwellStartNs, bool pointerVisible);
};

}  // namespace tal::screen
