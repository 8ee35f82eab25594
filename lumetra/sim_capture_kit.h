#pragma once
// The capture kit over the simulated desktop: one display of 640 × 400 points at scale 2, screen
// recording granted, streams that deliver a picture every 100 ms, one built-in camera, a keyboard
// nobody types on, a pointer at rest and no microphone. Movies are written for real (FFmpeg), so a
// take can be read back. The test build of the program records with it; tests change its parts
// before a run.

#include <memory>

#include "base/executor.h"
#include "base/main_queue.h"
#include "lumetra/capture_command.h"
#include "platform/audio/scripted_microphone.h"
#include "platform/camera/sim_camera_system.h"
#include "platform/capture/sim_capture_service.h"
#include "platform/capture/sim_window_capture.h"
#include "platform/display/sim_display_server.h"
#include "platform/keyboard/sim_keyboard.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/pointer/sim_pointer.h"
#include "platform/privacy/sim_permission_probe.h"
#include "platform/windows/sim_window_list.h"
#include "platform/workspace/sim_workspace.h"

namespace tal::lumetra {

class SimCaptureKit {
 public:
  explicit SimCaptureKit(base::MainQueue& main);
  ~SimCaptureKit();
  SimCaptureKit(const SimCaptureKit&) = delete;
  SimCaptureKit& operator=(const SimCaptureKit&) = delete;

  CaptureKit& kit() { return *kit_; }

  platform::privacy::SimPermissionProbe permission;
  platform::capture::SimCaptureService content;
  platform::capture::SimWindowCapture capture;
  platform::media::FfmpegMovieFileWriterFactory writers;
  platform::display::SimDisplayServer displays;
  platform::windows::SimWindowList windows;
  platform::workspace::SimWorkspace workspace;
  platform::keyboard::SimKeyboard keyboard;
  platform::pointer::SimPointer pointer;
  // Replaceable before a run: the default has no device.
  std::shared_ptr<platform::audio::ScriptedMicrophone> microphone =
      std::make_shared<platform::audio::ScriptedMicrophone>();
  bool keyboardGranted = true;  // Input Monitoring

 private:
  base::ThreadQueue cameraControl_{"lab.talvane.screen.camera.control"};
  base::ThreadQueue cameraFrames_{"lab.talvane.screen.camera.frames"};

 public:
  std::shared_ptr<platform::camera::SimCameraSystem> cameras;

 private:
  base::MainQueue& main_;
  std::unique_ptr<CaptureKit> kit_;
};

}  // namespace tal::lumetra
