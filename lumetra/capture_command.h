#pragma once
// The capture subcommand: one take of a window, a display, an area or a generated pattern into a
// take directory. It orders the recorders (narration first, then the screen source, then the side
// channels once t0 is known), stops them in the same order after the screen source, writes
// take.json and prints the capture report. Its own failures are values; nothing is thrown.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/main_queue.h"
#include "lumetra/capture_options.h"
#include "lumetra/command.h"
#include "platform/capture/capture_service.h"
#include "platform/capture/window_capture.h"
#include "platform/display/display_server.h"
#include "platform/media/movie_file_writer.h"
#include "platform/privacy/permission_probe.h"
#include "platform/windows/window_list.h"
#include "screen/camera/camera_recorder.h"
#include "screen/capture/side_channel.h"
#include "screen/input/shortcut_recorder.h"
#include "screen/narration/narration_recorder.h"

namespace tal::lumetra {

// What a capture records with. The program builds it over the X desktop; its test build and the
// tests over the simulated one.
struct CaptureKit {
  platform::privacy::PermissionProbe& permission;
  platform::capture::CaptureService& content;
  platform::capture::WindowCapture& capture;
  platform::media::MovieFileWriterFactory& writers;
  const platform::display::DisplayServer& displays;
  const platform::windows::WindowList& windows;
  const base::Clock& clock;  // monotonic time is the host clock; wall time dates the take
  int32_t ownPid = 0;
  base::MainQueue& main;  // the main thread's queue, served while a take records

  // The side channels the dispatcher passes (the pointer sampler by default). Nothing is started.
  std::function<screen::SideChannelList()> sideChannels;
  // The narration recorder of a take directory; its level handler is given.
  std::function<std::unique_ptr<screen::NarrationRecorder>(const std::string& dir, const CaptureOptions& options,
                                                           std::function<void(double)> onLevel)>
      makeNarration;
  std::function<std::shared_ptr<screen::CameraRecorder>(screen::CameraRecorder::Request request, std::string takeID,
                                                        std::function<void(const screen::CameraRecorderState&)>)>
      makeCamera;
  std::function<std::shared_ptr<screen::ShortcutRecorder>(std::string takeID, std::vector<std::string> excluded)>
      makeShortcuts;

  int stdinFd = 0;  // read with --stop-on-stdin-close
  // SIGINT, SIGTERM and SIGHUP are the process's to take over: the program blocks them in every thread
  // before any thread starts. A test running the command in its own process leaves them alone.
  bool ownsSignals = true;
};

namespace CaptureCommand {

// `args` are the arguments after "capture". Returns only after the take is finished (or refused).
// On the main queue's own thread the run moves to a thread of its own and the queue is served until
// it ends.
Outcome run(Arguments args, Services& services, CaptureKit& kit);

// The longest delay the --seconds timer can hold; longer (or infinite) durations mean no deadline.
bool hasDeadline(double seconds);

}  // namespace CaptureCommand

}  // namespace tal::lumetra
