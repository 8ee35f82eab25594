#include "screen/ax/ax_events.h"

#include <algorithm>

#include "screen/ax/ax_reader.h"

namespace tal::screen {

uint64_t AXEventCoalescer::minIntervalNs(AXEventNote note) {
  switch (note) {
    case AXEventNote::valueChanged:
      return 250'000'000;
    case AXEventNote::titleChanged:
    case AXEventNote::selectionChanged:
      return 100'000'000;
    case AXEventNote::layoutChanged:
      return 500'000'000;
    case AXEventNote::focusChanged:
    case AXEventNote::menuItemSelected:
    case AXEventNote::sheetCreated:
    case AXEventNote::windowCreated:
      return 0;
  }
  return 0;
}

uint64_t AXEventCoalescer::nextAllowedNs(AXEventNote note, uint64_t ns) const {
  uint64_t base = ns;
  if (const auto it = lastEmitNs_.find(note); it != lastEmitNs_.end()) {
    base = std::max(ns, it->second + minIntervalNs(note));
  }
  std::vector<uint64_t> window;
  for (const auto t : recent_) {
    if (t + windowNs > ns) window.push_back(t);
  }
  const size_t budget = static_cast<size_t>(AXEventNotes::isStructural(note) ? maxRowsPerSecond : chattyRowsPerSecond);
  if (window.size() < budget) return base;
  // The moment the budget-th most recent row leaves the one-second window.
  return std::max(base, window[window.size() - budget] + windowNs);
}

void AXEventCoalescer::record(AXEventNote note, uint64_t ns) {
  lastEmitNs_[note] = ns;
  std::erase_if(recent_, [ns](uint64_t t) { return ns >= t + windowNs; });
  recent_.push_back(ns);
}

AXEventCoalescer::Offer AXEventCoalescer::offer(AXEventNote note, uint64_t ns) {
  if (ns < nextAllowedNs(note, ns)) {
    ++pending_[note];
    return Offer::absorbed(nextAllowedNs(note, ns));
  }
  int64_t carried = 0;
  if (const auto it = pending_.find(note); it != pending_.end()) {
    carried = it->second;
    pending_.erase(it);
  }
  record(note, ns);
  return Offer::emit(carried + 1);
}

std::optional<int64_t> AXEventCoalescer::flush(AXEventNote note, uint64_t ns) {
  const auto it = pending_.find(note);
  if (it == pending_.end() || it->second <= 0 || ns < nextAllowedNs(note, ns)) return std::nullopt;
  const int64_t count = it->second;
  pending_.erase(it);
  record(note, ns);
  return count;
}

std::vector<std::pair<AXEventNote, int64_t>> AXEventCoalescer::drain() {
  std::vector<std::pair<AXEventNote, int64_t>> out;
  for (const auto note : AXEventNotes::allCases) {
    if (const auto it = pending_.find(note); it != pending_.end()) out.emplace_back(note, it->second);
  }
  pending_.clear();
  return out;
}

OJSON AXEventRows::row(const std::string& tUTC, int64_t tMs, AXEventNote note, const std::optional<std::string>& axRef,
                       const std::optional<std::string>& role, const std::optional<std::string>& subrole,
                       const std::optional<std::string>& title, const std::optional<std::string>& parentTitle,
                       int64_t count) {
  const auto text = [](const std::optional<std::string>& s) { return s && !s->empty() ? OJSON::s(*s) : OJSON::null(); };
  const auto cut = [](const std::optional<std::string>& s) {
    return s && !s->empty() ? OJSON::s(firstCharacters(*s, textMaxChars)) : OJSON::null();
  };
  return OJSON::object({{"t_utc", OJSON::s(tUTC)},
                        {"t_ms", OJSON::i(tMs)},
                        {"note", OJSON::s(AXEventNotes::rawValue(note))},
                        {"ax_ref", axRef ? OJSON::s(*axRef) : OJSON::null()},
                        {"role", text(role)},
                        {"subrole", text(subrole)},
                        {"title", cut(title)},
                        {"parent_title", cut(parentTitle)},
                        {"count", OJSON::i(count)}});
}

}  // namespace tal::screen
