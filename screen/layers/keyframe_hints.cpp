#include "screen/layers/keyframe_hints.h"

#include "screen/layers/layer_kinds.h"

namespace tal::screen {

namespace {
constexpr std::string_view kHintsRetentionNote =
    "derived, not sacred: advisory; dwell, click and focus-change rows are re-derivable from the pointer and ax-tree "
    "layers. A `mark` row (the person flagged the moment) is not — it is the one reason recorded only here.";
}  // namespace

namespace KeyframeHints {

std::string_view rawValue(Reason r) {
  switch (r) {
    case Reason::dwell:
      return "dwell";
    case Reason::click:
      return "click";
    case Reason::focusChange:
      return "focus-change";
    case Reason::mark:
      return "mark";
  }
  return "dwell";
}

std::optional<Reason> reason(std::string_view raw) {
  for (const auto r : allReasons) {
    if (rawValue(r) == raw) return r;
  }
  return std::nullopt;
}

double weight(Reason r) {
  switch (r) {
    case Reason::dwell:
      return 0.9;
    case Reason::click:
      return 1.0;
    case Reason::focusChange:
      return 0.7;
    case Reason::mark:
      return 1.0;
  }
  return 0;
}

OJSON row(std::string_view tUTC, int64_t tMs, Reason r, OJSON::Object detail) {
  return OJSON::object({{"t_utc", OJSON::s(tUTC)},
                        {"t_ms", OJSON::i(tMs)},
                        {"reason", OJSON::s(rawValue(r))},
                        {"weight", OJSON::d(weight(r))},
                        {"detail", OJSON::object(std::move(detail))}});
}

OJSON content(std::string_view refsPath) {
  OJSON::Object reasons;
  for (const auto r : allReasons) {
    OJSON::Object entry{{"weight", OJSON::d(weight(r))}};
    if (r == Reason::dwell) entry.emplace_back("threshold_ms", OJSON::i(dwellThresholdMs));
    reasons.emplace_back(std::string(rawValue(r)), OJSON::object(std::move(entry)));
  }
  return OJSON::object({{"kind", OJSON::s("keyframe-hints")},
                        {"advisory", OJSON::b(true)},
                        {"refs", LayerHeaders::refs(refsPath)},
                        {"reasons", OJSON::object(std::move(reasons))},
                        {"retention_note", OJSON::s(kHintsRetentionNote)}});
}

}  // namespace KeyframeHints

bool DwellHintGate::shouldEmit(int64_t dwellMs, uint64_t dwellStartNs, bool pointerVisible) {
  if (dwellMs < KeyframeHints::dwellThresholdMs || !pointerVisible) return false;
  if (firedForStartNs && *firedForStartNs == dwellStartNs) return false;
  firedForStartNs = dwellStartNs;
  return true;
}

}  // namespace tal::screen
