#pragma once
// The passthrough export on FFmpeg: sources are read with libavformat's demuxers and their packets
// copied, never decoded, into a QuickTime movie written by libavformat's muxer (video in a 90 kHz
// timescale, audio in its sample rate, the movie in 90 kHz). Each composition track becomes one
// track whose media are the kept packets back to back; the placement on the timeline is the
// track's edit list (empty edits for gaps, a media time that cuts to the exact sample), written over
// the muxer's own once the file is complete. Video segments of another size share the track: the
// sample description is 'hev1', and each later segment's parameter sets go in the stream before its
// first frame. A range that starts inside the source keeps the packets a decoder needs first (the
// key frame before it, one audio frame of pre-roll) and cuts them with the edit list.

#include "platform/media/movie_composition.h"

namespace platform::media {

class FfmpegMovieComposer final : public MovieComposer {
 public:
  static constexpr int32_t kMovieTimescale = 90000;

  // Silences FFmpeg's own logging for the whole process, as the writers do: what a damaged source
  // makes the demuxer say would reach standard error beside the caller's own lines.
  FfmpegMovieComposer();

  std::expected<std::vector<AssetTrack>, MediaError> loadTracks(const std::string& path, MediaType type) override;
  std::expected<TimeRange, MediaError> loadTimeRange(const AssetTrack& track) override;
  bool canExportPassthrough() const override;
  ExportResult exportPassthrough(const MutableComposition& composition, const ExportSettings& settings) override;

 private:
  ExportResult exportOnce(const MutableComposition& composition, const ExportSettings& settings);
};

}  // namespace platform::media
