#pragma once
// The HEVC settings of a take's movie segments, derived from the source's encoding, and the errors
// of opening a segment.

#include <ostream>
#include <string>

#include "platform/media/movie_file_writer.h"
#include "screen/capture/screen_source_config.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

// The video input's settings for a segment of this size. An fps below 1 is encoded as 1, as the
// capture stream's frame interval is.
platform::media::HevcVideoSettings outputSettings(const VideoEncoding& encoding, PixelSize size);

// max(1, round(fps × keyframeIntervalSeconds)) frames, rounded half away from zero.
int64_t maxKeyFrameInterval(const VideoEncoding& encoding);

// Thrown, as a value, when a segment cannot be opened.
struct MovieWriterError {
  enum class Kind {
    settingsRejected,  // text: "<width>x<height> <pixel format raw value>"
    startFailed,       // text: the writer's error, or "unknown"
    cannotAddInput,
    writerError,  // the movie writer could not be made: its own error text
  };
  Kind kind = Kind::writerError;
  std::string text;

  std::string description() const;
  bool operator==(const MovieWriterError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const MovieWriterError& e);

}  // namespace tal::screen
