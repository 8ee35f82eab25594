#pragma once
// The one controller object of the helper: its writer, its serial queues, start-up, command
// dispatch and the orderly shutdown every way of ending a run goes through.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "base/line_reader.h"
#include "base/signals.h"
#include "pontiq/app/library.h"
#include "pontiq/app/room_audio.h"
#include "pontiq/core/commands.h"
#include "pontiq/core/frames.h"
#include "pontiq/core/options.h"

namespace pontiq::app {

// The self-mute state the `room_audio` event reports.
struct AudioMuteStatus {
  bool micMuted = false;
  bool speakerMuted = false;
  bool marker = false;
  bool operator==(const AudioMuteStatus&) const = default;
};

// A standard-input line longer than this is not a command; its rest is skipped.
inline constexpr size_t kMaxCommandLineBytes = 2 * 1024 * 1024;
inline constexpr int64_t kShutdownDrainNanos = 3 * 1'000'000'000LL;
inline const std::string kVersionLine = "talvane-pontiq 0.1.0 protocol=1";

struct HelperEnvironment {
  int inputFd = 0;
  int outputFd = 1;
  // The library's version and entry-point groups, read at hello in live mode.
  std::function<LibraryInfo()> library = linkedLibraryInfo;
  // Ends the process: flushes and leaves without running destructors that could race the
  // threads still running.
  std::function<void(int)> exit;
};

class HelperApp {
 public:
  explicit HelperApp(core::HelperOptions options, HelperEnvironment env = {});
  HelperApp(const HelperApp&) = delete;
  HelperApp& operator=(const HelperApp&) = delete;

  // Start-up: version line, hello, signals, the reader thread, then the main loop. The signals
  // must have been blocked before any thread started (see main). Never returns.
  [[noreturn]] void run();
  // Runs on the command queue.
  void sayHello();
  // One non-blank standard-input line, on the command queue.
  void handle(std::string_view line);
  // Never returns; must not be called on the command queue (it waits on it).
  [[noreturn]] void shutdown(const std::string& reason);

  core::FrameWriter& writer() { return writer_; }
  tal::base::SerialQueue& queue() { return queue_; }
  // Plugs in the room-audio engine (live mode).
  void setRoomAudio(std::unique_ptr<RoomAudioEngine> engine) { roomAudio_ = std::move(engine); }

 private:
  void handleLive(const core::RoomCommand& command);
  void handleConformance(const core::RoomCommand& command);
  void shutdownStep(const std::string& reason);
  void installSignalHandlers();
  void startReader();
  void onStandardInputLine(const tal::base::Line& line);
  void log(std::string_view text) { writer_.writeLog(text); }
  void emit(const core::RoomEvent& event) { writer_.writeEvent(event); }

  core::HelperOptions options_;
  HelperEnvironment env_;
  core::FrameWriter writer_;
  tal::base::ThreadQueue queue_{"com.talvane.pontiq.commands"};
  tal::base::ThreadQueue linkQueue_{"com.talvane.pontiq.link"};
  tal::base::ThreadQueue chirpQueue_{"com.talvane.pontiq.chirp"};
  // Fields below are owned by the command queue.
  std::optional<AudioMuteStatus> lastAudio_;
  AudioMuteStatus simulatedAudio_;
  bool shuttingDown_ = false;
  std::unique_ptr<RoomAudioEngine> roomAudio_;
  // Set up by run().
  std::unique_ptr<tal::base::SignalWatcher> signals_;
  std::unique_ptr<tal::base::LineReader> reader_;
};

// The one-shot restore run: version line with its mode, then the restore; the exit status.
// `restore` gives back what the marker at the path names and says whether there was one.
using RestoreFromMarker =
    std::function<bool(const std::string& path, const std::function<void(std::string_view)>& log)>;
int restoreAudioOnce(const std::optional<std::string>& audioMarker, bool conformance, int outputFd,
                     const RestoreFromMarker& restore);

}  // namespace pontiq::app
