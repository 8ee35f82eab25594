#pragma once
// The movie of one take as segments: `video.mov` first, then "video.<N>.mov" each time the pictures
// change size. Every segment covers a span of the take's timeline; the spans abut, and the
// summaries list them for the take manifest.
//
// The segment list has no lock: prepare, append, finish and discardPrepared are never called at the
// same time. Only the finish completions run elsewhere, and they touch only the errors (under their
// own lock) and the finish group.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "screen/capture/take_manifest.h"
#include "screen/movie/movie_segment.h"

namespace tal::screen {

class SegmentedMovieWriter {
 public:
  struct Outcome {
    enum class Kind { appended, failed, droppedNotReady };
    Kind kind = Kind::appended;
    int segment = 0;      // for appended: the index of the segment that took the frame
    std::string message;  // for failed
    bool operator==(const Outcome&) const = default;
  };

  SegmentedMovieWriter(platform::media::MovieFileWriterFactory& factory, std::string directory,
                       VideoEncoding encoding);

  // "video.mov" for 0, else "video.<segment>.mov".
  static std::string fileName(int segment);

  // Opens segment 0 of this size before any frame, at take time 0. Only while there are no segments.
  std::expected<void, MovieWriterError> prepare(PixelSize size);
  // Cancels the prepared segment when it is the only one and has no frames; otherwise nothing.
  void discardPrepared();
  Outcome append(std::shared_ptr<const platform::video::PixelBuffer> buffer, uint64_t takeNs);
  // Finishes the current segment, waits until every segment is closed, then hands `done` the
  // summaries, once: on the thread that closed the last segment, or at once when none was in flight.
  void finish(uint64_t endTakeNs, std::function<void(std::vector<TakeManifest::VideoSegment>)> done);
  std::vector<TakeManifest::VideoSegment> summaries(uint64_t endTakeNs) const;

  std::vector<std::string> errors() const;
  uint64_t totalBytes() const;
  std::vector<int64_t> frameCounts() const;
  std::optional<PixelSize> currentSize() const;
  const std::string& directory() const { return directory_; }
  const VideoEncoding& encoding() const { return encoding_; }

 private:
  struct ErrorLog {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
  };

  std::string pathOf(int segment) const;
  void finishSegment(const std::shared_ptr<MovieSegment>& segment, uint64_t endTakeNs);
  static std::vector<TakeManifest::VideoSegment> summariesOf(const std::vector<std::shared_ptr<MovieSegment>>& segments,
                                                              uint64_t endTakeNs);

  platform::media::MovieFileWriterFactory& factory_;
  const std::string directory_;
  const VideoEncoding encoding_;
  std::vector<std::shared_ptr<MovieSegment>> segments_;
  std::shared_ptr<FinishGroup> finishGroup_ = std::make_shared<FinishGroup>();
  // Shared with the finish completions, which hold it weakly: a writer gone drops late messages.
  std::shared_ptr<ErrorLog> errors_ = std::make_shared<ErrorLog>();
};

}  // namespace tal::screen
