#include "platform/media/movie_composition.h"

#include <algorithm>
#include <cmath>

namespace platform::media {

namespace {
__extension__ using I128 = __int128;

I128 scaled(const MediaTime& t, int64_t timescale) { return static_cast<I128>(t.value) * timescale; }

// value × to / from, rounded half away from zero.
int64_t rescale(int64_t value, int64_t from, int64_t to) {
  if (from == to) return value;
  const I128 num = static_cast<I128>(value) * to;
  const I128 half = from / 2;
  return static_cast<int64_t>(num >= 0 ? (num + half) / from : -((-num + half) / from));
}
}  // namespace

int compareTimes(const MediaTime& a, const MediaTime& b) {
  const I128 l = scaled(a, b.timescale), r = scaled(b, a.timescale);
  return l < r ? -1 : l > r ? 1 : 0;
}

MediaTime convertTime(const MediaTime& t, int32_t timescale) {
  return MediaTime{rescale(t.value, t.timescale, timescale), timescale};
}

MediaTime addTimes(const MediaTime& a, const MediaTime& b) {
  return MediaTime{a.value + convertTime(b, a.timescale).value, a.timescale};
}

MediaTime subtractTimes(const MediaTime& a, const MediaTime& b) {
  return MediaTime{a.value - convertTime(b, a.timescale).value, a.timescale};
}

double secondsOf(const MediaTime& t) {
  return t.timescale > 0 ? static_cast<double>(t.value) / t.timescale : 0;
}

TimeRange CompositionTrack::timeRange() const {
  if (segments.empty()) return TimeRange{{0, 1}, {0, 1}};
  const auto& last = segments.back();
  const MediaTime end = addTimes(last.at, last.sourceRange.duration);
  return TimeRange{{0, end.timescale}, end};
}

std::optional<int32_t> MutableComposition::addTrack(MediaType type) {
  if (tracks_.size() >= kMaximumTracks) return std::nullopt;
  CompositionTrack t;
  t.trackID = nextID_++;
  t.type = type;
  tracks_.push_back(std::move(t));
  return tracks_.back().trackID;
}

void MutableComposition::removeTrack(int32_t trackID) {
  std::erase_if(tracks_, [&](const CompositionTrack& t) { return t.trackID == trackID; });
}

const CompositionTrack* MutableComposition::track(int32_t trackID) const {
  for (const auto& t : tracks_) {
    if (t.trackID == trackID) return &t;
  }
  return nullptr;
}

std::expected<void, MediaError> MutableComposition::insertTimeRange(int32_t trackID, const TimeRange& range,
                                                                    const AssetTrack& source, const MediaTime& at) {
  auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const CompositionTrack& t) { return t.trackID == trackID; });
  if (it == tracks_.end()) return std::unexpected(MediaError{"no such composition track"});
  if (source.type != it->type) return std::unexpected(MediaError{"the source track has another media type"});
  if (range.duration.timescale <= 0 || range.start.timescale <= 0 || at.timescale <= 0 ||
      compareTimes(range.duration, {0, 1}) <= 0) {
    return std::unexpected(MediaError{"the time range is empty or invalid"});
  }
  if (compareTimes(at, {0, 1}) < 0) return std::unexpected(MediaError{"the insertion time is negative"});
  if (!it->isEmpty() && compareTimes(at, it->timeRange().duration) < 0) {
    return std::unexpected(MediaError{"inserting inside a track's content is not supported"});
  }
  it->segments.push_back(CompositionSegment{source, range, at});
  return {};
}

MediaTime MutableComposition::duration() const {
  MediaTime longest{0, 1};
  for (const auto& t : tracks_) {
    const MediaTime end = t.timeRange().duration;
    if (compareTimes(end, longest) > 0) longest = end;
  }
  return longest;
}

}  // namespace platform::media
