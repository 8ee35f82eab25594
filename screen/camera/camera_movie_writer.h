#pragma once
// The take's camera.mov: one H.264 High track, 1280×720, 1.5 Mb/s, no B-frames, a key frame at
// least every 2 s, BT.709, written in 1 s fragments as the camera delivers. Pictures of another
// size or aspect fill the frame and are cropped. Movie time 0 is the first frame offered.
//
// Frames are compressed on the movie writer's own thread behind a short queue: a full queue
// refuses the frame rather than holding the caller.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/media/movie_file_writer.h"
#include "screen/camera/camera_sink.h"

namespace tal::screen {

struct CameraWriterError {
  std::string domain;  // "CameraMovieWriter", or the movie writer's "MovieFileWriter"
  int64_t code = 0;
  std::string description;
  bool operator==(const CameraWriterError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const CameraWriterError& e);

class CameraMovieWriter final : public CameraSink {
 public:
  static constexpr int64_t kFinishTimeoutNs = 10'000'000'000;

  // Replaces any file at `path` and starts writing.
  static std::expected<std::unique_ptr<CameraMovieWriter>, CameraWriterError> make(
      std::string path, platform::media::MovieFileWriterFactory& factory);
  ~CameraMovieWriter() override;

  bool append(const platform::camera::CameraFrame& frame) override;
  bool failed() const override;
  bool finish() override;
  void discard() override;

  const std::string& path() const { return path_; }

 private:
  CameraMovieWriter(std::string path, std::unique_ptr<platform::media::MovieFileWriter> writer,
                    platform::media::InputID input)
      : path_(std::move(path)), writer_(std::move(writer)), input_(input) {}

  std::string path_;
  std::unique_ptr<platform::media::MovieFileWriter> writer_;
  platform::media::InputID input_;
  bool started_ = false;
  uint64_t firstNs_ = 0;
  std::optional<uint64_t> lastAppendedNs_;
};

// The output settings of camera.mov's track.
platform::media::InputDescription cameraMovieInput();

}  // namespace tal::screen
