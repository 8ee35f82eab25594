#pragma once
// Joins one recorded take into a single QuickTime movie: the take's video segments end to end on
// its timeline and, when it has one, its narration at its offset from t0. Nothing is re-encoded and
// the take is never touched: the movie is exported beside the output and renamed over it once
// complete.

#include <atomic>
#include <cstdint>
#include <expected>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "platform/media/movie_composition.h"

namespace tal::screen::TakeMux {

struct Result {
  std::string path;
  double durationMs = 0;
  int64_t segments = 0;  // entries of the segment list, also those that added no video
  bool narration = false;
  bool operator==(const Result&) const = default;
};

struct Failure {
  enum class Kind {
    manifest,     // take.json could not be read or decoded
    missingFile,  // a segment file, or its video track
    export_,      // the movie could not be made
    noVideo,      // nothing to show
    media,        // an error of the media layer while loading or inserting a segment, as it is
  };
  Kind kind = Kind::noVideo;
  std::string text;
  std::string description() const;
  bool operator==(const Failure&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Failure& f);

// Stops a mux under way from another thread (the one that reads the stop signals). Until the mux has
// begun its movie there is nothing to remove: `request` answers false and the mux begins none, so the
// caller may end the process at once. While the movie is being made `request` answers true: the
// export stops at its next sample, the unfinished movie is removed and the mux fails as
// "interrupted", the output left as it was.
class Stop {
 public:
  bool request();
  // Removes the unfinished movie from the calling thread, for a caller that waited long enough for a
  // mux stuck in a read to return.
  void removeNow();

  // The mux's side: it begins its movie at `path` unless a stop came first; the finished movie
  // replaces the output unless a stop came first (ECANCELED, else the rename's errno or 0); it has
  // ended once the movie is renamed or removed.
  bool begin(const std::string& path);
  int finish(const std::string& movie, const std::string& output);
  void end();
  const std::atomic<bool>* cancel() const { return &cancel_; }

 private:
  std::mutex mu_;
  bool requested_ = false;
  std::optional<std::string> making_;  // the unfinished movie's path
  std::atomic<bool> cancel_{false};
};

// Narration problems do not fail the mux: they are reported on `reports` as one line and the movie
// is made from the video alone. A take file cut short gives the movie what it holds whole, and a line
// there says which file it was and what the movie keeps of it.
std::expected<Result, Failure> mux(const std::string& takeDir, const std::string& output,
                                   platform::media::MovieComposer& media, std::ostream& reports = std::cerr,
                                   Stop* stop = nullptr);

}  // namespace tal::screen::TakeMux
