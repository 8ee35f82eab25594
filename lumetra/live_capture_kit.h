#pragma once
// The capture kit over the X desktop: the desktop's windows, displays, capture service and grants,
// streams of the X11 capture facility, movies through FFmpeg, the sound server's microphone (opened
// only when a take asks for narration), V4L2 cameras, the X keyboard, and the default side channels.

#include <memory>

#include "base/main_queue.h"
#include "lumetra/capture_command.h"
#include "lumetra/desktop.h"
#include "platform/media/ffmpeg_movie_file_writer.h"

namespace platform::audio {
class PulseAudioHal;
class PulseMicrophone;
}  // namespace platform::audio

namespace tal::lumetra {

class LiveCaptureKit {
 public:
  LiveCaptureKit(Desktop& desktop, platform::capture::WindowCapture& capture, base::MainQueue& main);
  ~LiveCaptureKit();
  LiveCaptureKit(const LiveCaptureKit&) = delete;
  LiveCaptureKit& operator=(const LiveCaptureKit&) = delete;

  CaptureKit& kit() { return *kit_; }

 private:
  platform::media::FfmpegMovieFileWriterFactory writers_;
  std::unique_ptr<platform::audio::PulseAudioHal> hal_;
  std::unique_ptr<platform::audio::PulseMicrophone> microphone_;
  std::unique_ptr<CaptureKit> kit_;
};

}  // namespace tal::lumetra
