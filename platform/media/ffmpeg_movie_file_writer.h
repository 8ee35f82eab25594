#pragma once
// Movie files through FFmpeg: the QuickTime muxer writing fragments as they fill (an empty movie
// box up front, so a file cut short stays readable up to its last fragment) and libx265 for HEVC.
//
// Each writer encodes and writes on a thread of its own behind a queue of a few pictures: a full
// queue makes the input not ready, it never blocks the caller. Pictures are converted on that thread:
// 'BGRA' and '420v' to 8-bit 4:2:0 for Main, 'RGhA' (through 16-bit RGBA) and 'x420' to 10-bit
// 4:2:0 for Main10, BT.709 and video range throughout.
//
// Quality q (0…1) maps to x265's constant rate factor 18 + 33 × (1 − q): q 1 is CRF 18, the default
// 0.9 is 21.3, q 0 is CRF 51 (x265's worst). The preset is "ultrafast", the one that keeps up with a
// full-resolution display on two cores. Key frames come at most maxKeyFrameInterval frames and
// maxKeyFrameIntervalDuration seconds apart; there are no B-frames, so every picture is decoded in
// the order it is presented.

#include "platform/media/movie_file_writer.h"

namespace platform::media {

class FfmpegMovieFileWriterFactory : public MovieFileWriterFactory {
 public:
  // Silences FFmpeg's and x265's own logging for the whole process: they would write to stderr.
  FfmpegMovieFileWriterFactory();
  std::expected<std::unique_ptr<MovieFileWriter>, std::string> create(const std::string& path,
                                                                      FileType type) override;
};

// The largest width or height the HEVC input takes.
inline constexpr int kMaxHevcSide = 8192;

// x265's constant rate factor for a quality.
double crfForQuality(double quality);

}  // namespace platform::media
