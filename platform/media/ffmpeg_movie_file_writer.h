#pragma once
// Movie files through FFmpeg: the QuickTime muxer writing fragments as they fill (an empty movie
// box up front, so a file cut short stays readable up to its last fragment) and libx265 for HEVC.
//
// Each writer converts pictures on one thread of its own and encodes and writes them on another: the
// caller's picture waits (one at most) for the converting thread, which hands its buffer back as soon
// as the picture is in a frame of the writer's own; a few converted frames wait for the encoder. A
// picture that finds the wait taken makes the input not ready; nothing blocks the caller. 'BGRA' and
// '420v' become 8-bit 4:2:0 for Main, 'RGhA' and 'x420' 10-bit 4:2:0 for Main10, BT.709 and video
// range throughout, in one pass of our own (planar_conversion.h); an H.264 input is scaled by libswscale.
// An HEVC writer for more than ten pictures a second gives x265 a dozen black pictures as it starts, so
// that the encoder has made its frames before the first real picture; they are left out of the movie,
// whose first picture is a key frame. HEVC pictures are coded at least 64 wide and 32 tall (x265 refuses
// some smaller ones and corrupts its heap on others): a smaller one at the top left, black beyond it, as
// an odd-sized window already is; the input keeps its own size.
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
