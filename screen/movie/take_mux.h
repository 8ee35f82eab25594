#pragma once
// Joins one recorded take into a single QuickTime movie: the take's video segments end to end on
// its timeline and, when it has one, its narration at its offset from t0. Nothing is re-encoded and
// the take is never touched: the movie is exported beside the output and renamed over it once
// complete.

#include <cstdint>
#include <expected>
#include <iostream>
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

// Narration problems do not fail the mux: they are reported on `reports` as one line and the movie
// is made from the video alone. A take file cut short gives the movie what it holds whole, and a line
// there says which file it was and what the movie keeps of it.
std::expected<Result, Failure> mux(const std::string& takeDir, const std::string& output,
                                   platform::media::MovieComposer& media, std::ostream& reports = std::cerr);

}  // namespace tal::screen::TakeMux
