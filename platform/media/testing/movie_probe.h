#pragma once
// Movie files read back independently of the writer: ffprobe (run with a time bound) for the video
// stream, its packets and the pictures it decodes, ffmpeg (bounded too) for a picture's samples, and a
// walk over the file's boxes for fragments and the colour atom.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::media::testing {

struct ProbedPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  bool key = false;
};

struct MovieProbe {
  std::string codecName, profile, pixFmt, timeBase;
  std::string colorPrimaries, colorTransfer, colorSpace, colorRange;
  int width = 0, height = 0;
  int64_t decodedFrames = 0;
  double durationSeconds = 0;  // of the stream, up to the end of its last picture
  std::vector<ProbedPacket> packets;
  std::string errors;  // what ffprobe said on stderr
};

// None when ffprobe cannot read the file's first video stream.
std::optional<MovieProbe> probeMovie(const std::string& path);

// The first picture of the first video stream as ffmpeg decodes it, in raw planes of `pixFmt` (such as
// "yuv420p10le"); empty when it cannot.
std::string decodeFirstPicture(const std::string& path, const std::string& pixFmt);

struct AudioProbe {
  std::string codecName, formatName;
  int sampleRate = 0, channels = 0;
  int64_t bitRate = 0;          // of the stream, bits per second
  double durationSeconds = 0;   // of the stream
  double maxVolumeDb = -1000;   // peak of the decoded samples, dB full scale
};

// The first audio stream and the peak of its decoded samples; none when ffprobe cannot read it.
std::optional<AudioProbe> probeAudio(const std::string& path);

struct Fragment {
  uint64_t offset = 0;
  uint64_t baseMediaDecodeTime = 0;  // of its first track run
};

// The top-level 'moof' boxes in file order.
std::vector<Fragment> movieFragments(const std::string& path);

// The colour atom's type ("nclc" or "nclx") and its primaries, transfer function and matrix.
struct ColorAtom {
  std::string type;
  int primaries = 0, transfer = 0, matrix = 0;
};
std::optional<ColorAtom> colorAtom(const std::string& path);

}  // namespace platform::media::testing
