#pragma once
// Joining tracks of existing movie files into one new movie without re-encoding: a composition lays
// time ranges of source tracks on the timelines of its own tracks, and a passthrough export copies
// their samples into a QuickTime movie.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/movie_file_writer.h"

namespace platform::media {

enum class MediaType { kVideo, kAudio };

struct TimeRange {
  MediaTime start;
  MediaTime duration;
  bool operator==(const TimeRange&) const = default;
};

// Exact comparisons of rational times; sums and conversions round to the nearest unit.
int compareTimes(const MediaTime& a, const MediaTime& b);
MediaTime convertTime(const MediaTime& t, int32_t timescale);
MediaTime addTimes(const MediaTime& a, const MediaTime& b);  // in a's timescale
MediaTime subtractTimes(const MediaTime& a, const MediaTime& b);  // in a's timescale
double secondsOf(const MediaTime& t);
inline MediaTime rangeEnd(const TimeRange& r) { return addTimes(r.start, r.duration); }

// The media framework's own error, as text.
struct MediaError {
  std::string description;
  bool operator==(const MediaError&) const = default;
};

// One track of a movie file.
struct AssetTrack {
  std::string path;
  int index = 0;  // the track's position among the file's tracks
  MediaType type = MediaType::kVideo;
  bool operator==(const AssetTrack&) const = default;
};

// A source range placed on a composition track: `sourceRange` is in the source's presentation time.
struct CompositionSegment {
  AssetTrack source;
  TimeRange sourceRange;
  MediaTime at;
  bool operator==(const CompositionSegment&) const = default;
};

struct CompositionTrack {
  int32_t trackID = 0;
  MediaType type = MediaType::kVideo;
  std::vector<CompositionSegment> segments;  // in timeline order, never overlapping
  bool isEmpty() const { return segments.empty(); }
  // From 0 to the end of the last segment; zero long when empty.
  TimeRange timeRange() const;
};

class MutableComposition {
 public:
  // The new empty track's identifier; none when no more tracks can be added.
  std::optional<int32_t> addTrack(MediaType type);
  void removeTrack(int32_t trackID);
  const CompositionTrack* track(int32_t trackID) const;
  const std::vector<CompositionTrack>& tracks() const { return tracks_; }
  // Lays `range` of `source` on the track from `at`. Ranges are laid at or after the track's end:
  // putting one inside the track's content is refused, as is an empty range or a source of another
  // media type.
  std::expected<void, MediaError> insertTimeRange(int32_t trackID, const TimeRange& range, const AssetTrack& source,
                                                  const MediaTime& at);
  // The end of the longest track.
  MediaTime duration() const;

 private:
  static constexpr size_t kMaximumTracks = 64;
  std::vector<CompositionTrack> tracks_;
  int32_t nextID_ = 1;
};

// How an export ended, numbered as callers print it.
enum class ExportStatus : int { kUnknown = 0, kWaiting = 1, kExporting = 2, kCompleted = 3, kFailed = 4, kCancelled = 5 };

// A source the export found cut short (a crash or a full disk while it was written, or a file that
// shrank while it was read): only the samples it holds whole went into the movie.
struct CutSource {
  std::string path;
  MediaType type = MediaType::kVideo;
  int64_t samples = 0;   // copied into the movie
  MediaTime span{0, 1};  // from the first copied sample's start to the last one's end
  bool operator==(const CutSource&) const = default;
};

struct ExportResult {
  ExportStatus status = ExportStatus::kUnknown;
  std::optional<MediaError> error;
  // The written movie's duration, when completed: the composition's, rounded to the movie's timescale,
  // and no longer than the media its sources held.
  std::optional<MediaTime> duration;
  std::vector<CutSource> cutSources;  // in the order of the composition's tracks and segments
};

struct ExportSettings {
  std::string outputPath;
  FileType fileType = FileType::kQuickTimeMovie;
  bool shouldOptimizeForNetworkUse = false;
  // Set from another thread, it stops the export at its next sample: it ends as cancelled, what it
  // wrote left for the caller to remove.
  const std::atomic<bool>* cancel = nullptr;
};

// The media framework's side: reading tracks of files, and exporting a composition.
class MovieComposer {
 public:
  virtual ~MovieComposer() = default;
  virtual std::expected<std::vector<AssetTrack>, MediaError> loadTracks(const std::string& path, MediaType type) = 0;
  // The track's time range in its presentation time.
  virtual std::expected<TimeRange, MediaError> loadTimeRange(const AssetTrack& track) = 0;
  // Whether a passthrough export can be made here at all.
  virtual bool canExportPassthrough() const = 0;
  // Copies the samples of the composition's non-empty tracks into a new file, without decoding;
  // blocks until the export has ended.
  virtual ExportResult exportPassthrough(const MutableComposition& composition, const ExportSettings& settings) = 0;
};

}  // namespace platform::media
