#pragma once
// The one controller object of the helper: its writer, its serial queues, start-up, command
// dispatch and the orderly shutdown every way of ending a run goes through.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/executor.h"
#include "base/line_reader.h"
#include "base/signals.h"
#include "pontiq/app/client_key.h"
#include "pontiq/app/library.h"
#include "pontiq/app/link.h"
#include "pontiq/app/present_gate.h"
#include "pontiq/app/road_services.h"
#include "pontiq/app/room_audio.h"
#include "pontiq/app/room_browser.h"
#include "pontiq/audio/room_mic_writer.h"
#include "pontiq/core/commands.h"
#include "pontiq/core/frames.h"
#include "pontiq/core/link_lifecycle.h"
#include "pontiq/core/options.h"
#include "pontiq/media/audio/self_mute.h"

namespace pontiq::app {

// The self-mute state the `room_audio` event reports.
using AudioMuteStatus = media::AudioMuteStatus;

// A standard-input line longer than this is not a command; its rest is skipped.
inline constexpr size_t kMaxCommandLineBytes = 2 * 1024 * 1024;
inline constexpr int64_t kShutdownDrainNanos = 3 * 1'000'000'000LL;
// How long a command may still take once the parent closed our input before the reader gives up on it.
inline constexpr int64_t kInputHangUpGraceNanos = 2 * 1'000'000'000LL;
inline const std::string kVersionLine = "talvane-pontiq 0.1.0 protocol=1";

// What the room-audio engine is made with (live mode only).
struct RoomAudioParts {
  std::shared_ptr<audio::RoomMicWriter> roomMic;
  // Called on the engine's speaker thread with meeting audio for the room's speaker.
  std::function<audio::SpeakerSendResult(const int16_t* samples, int64_t count)> send;
  std::function<void(std::string_view)> log;
  std::function<void(const core::RoomAudioBridgeStatus&)> status;
};

// Everything the helper takes from its surroundings, so that tests can run the live helper on
// virtual queues and time.
struct HelperEnvironment {
  int inputFd = 0;
  int outputFd = 1;
  // The command, link and chirp queues; each one absent is made as a queue with a thread of its own.
  std::shared_ptr<tal::base::SerialQueue> queue;
  std::shared_ptr<tal::base::SerialQueue> linkQueue;
  std::shared_ptr<tal::base::SerialQueue> chirpQueue;
  const tal::base::Clock* clock = &tal::base::SystemClock::instance();
  // Makes the room-audio engine in live mode; absent: the helper runs without one.
  std::function<std::unique_ptr<RoomAudioEngine>(RoomAudioParts)> makeRoomAudio;
  // Waits until `drained` is released or the bound has passed (real time unless a test says not).
  std::function<void(std::binary_semaphore& drained, int64_t boundNanos)> awaitDrain;
  // Makes the self-mute's audio hardware on first use; absent: the machine's sound server.
  std::function<std::shared_ptr<media::AudioHardware>(std::function<void(std::string_view)> log)> makeAudioHardware;
  // What the room browser reaches outside itself; absent: the live services.
  std::function<RoomBrowserServices()> browserServices;
  // Ends the process: flushes and leaves without running destructors that could race the
  // threads still running.
  std::function<void(int)> exit;
  // What the link road and the chirp reach outside; absent: the live services.
  std::function<LinkRoadServices()> roadServices;
  // Makes the presenter of each presenting run; absent: the window picker and capture of this
  // desktop (X11), encoded with x264.
  PresenterFactory makePresenter;
};

class HelperApp {
 public:
  explicit HelperApp(core::HelperOptions options, HelperEnvironment env = {});
  ~HelperApp();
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
  // Shutdown without the exit: runs the shutdown step on the command queue and waits for the
  // link queue, both within the drain bound together, whatever the output pipe does.
  void drainForShutdown(const std::string& reason);

  using Lifecycle = core::LinkLifecycle<Link, tlpq_session*>;

  core::FrameWriter& writer() { return writer_; }
  tal::base::SerialQueue& queue() { return *queue_; }
  tal::base::SerialQueue& linkQueue() { return *linkQueue_; }
  Lifecycle& lifecycle() { return lifecycle_; }
  SpeakerSession& speakerSession() { return *speakerSession_; }
  const std::shared_ptr<audio::RoomMicWriter>& roomMic() const { return roomMic_; }
  // The client key, loaded by hello in live mode; absent in conformance mode. Command queue.
  const std::shared_ptr<ClientKey>& key() const { return key_; }
  // The room browser, made at the first browse command; on the command queue.
  RoomBrowser& browserOnQueue();
  // The browser if one was made; the link road finds no room by its id before that.
  const std::shared_ptr<RoomBrowser>& browser() const { return browser_; }
  // The generation of the next link attempt; owned by the command queue.
  uint64_t takeGeneration() { return ++nextGeneration_; }

  // The link road, on the command queue unless said otherwise.
  void startLink(const core::LinkRequest& request);
  // Link queue; blocks for the whole road.
  void runLink(const std::shared_ptr<Link>& link, const core::LinkRequest& request,
               const std::optional<FoundRoom>& found, KeyHandle key);
  void connectReturned(const std::shared_ptr<Link>& link, tlpq_session* session, const core::BoxInfo& info,
                       const std::string& fingerprint);
  void libraryEvent(const LibraryEvent& event, uint64_t generation);
  void connected(const std::shared_ptr<Link>& link, uint32_t scopes, uint32_t role);
  void endLink(const std::shared_ptr<Link>& link, bool leaving, core::RoomCloseReason reason,
               const std::optional<std::string>& detail);
  void leave();
  std::shared_ptr<Link> liveLink(core::RoomOp op, bool needsCompanions);

  // Offers and hand-offs.
  void accept(uint64_t offer, const std::vector<core::RoomScope>& scopes);
  void decline(uint64_t offer);
  void acceptReturned(const std::shared_ptr<Link>& link, tlpq_session* old);
  void finishHandoffIfDone(const std::shared_ptr<Link>& link);
  void watchForDisplacement(std::optional<core::RoomScreen> screen);
  void displaced(bool inferred);

  // Presenting: the stop every way of ending a run goes through.
  void stopPresenting(std::optional<core::PresentStateWire> reason, bool releaseTV);
  PresentGate& gate() { return *gate_; }
  // The presenter's state, on the command queue.
  void startPresenting();
  void presenterState(media::PresentState state, uint64_t token);

  // Room requests.
  void requestChirp(const std::string& boxID);
  void sendProfile(const std::optional<std::string>& displayName);
  void hostCall(core::RoomOp op, const std::string& name, const std::function<tlpq_status(tlpq_session*)>& call);
  void sendLayout(core::RoomLayout layout);
  void hostState(const std::optional<std::string>& json);
  // The services of the road, made on first use; on the command queue.
  const LinkRoadServices& roadServicesOnQueue();

 private:
  friend struct HelperAppTestAccess;
  void handleLive(const core::RoomCommand& command);
  void handleConformance(const core::RoomCommand& command);
  // Self-mute requests, on the command queue.
  std::shared_ptr<media::SelfMute> selfMuteOnQueue();
  void muteSelf(const std::vector<int32_t>& excludePids);
  void restoreSelf();
  void emitAudio(const AudioMuteStatus& status);
  void shutdownStep(const std::string& reason);
  void installSignalHandlers();
  void startReader();
  void onStandardInputLine(const tal::base::Line& line);
  void log(std::string_view text) { writer_.writeLog(text); }
  void emit(const core::RoomEvent& event) { writer_.writeEvent(event); }

  core::HelperOptions options_;
  HelperEnvironment env_;
  core::FrameWriter writer_;
  std::shared_ptr<tal::base::SerialQueue> queue_;
  std::shared_ptr<tal::base::SerialQueue> linkQueue_;
  std::shared_ptr<tal::base::SerialQueue> chirpQueue_;
  Lifecycle lifecycle_;
  // Fields below are owned by the command queue.
  uint64_t nextGeneration_ = 0;
  std::shared_ptr<ClientKey> key_;
  std::shared_ptr<RoomBrowser> browser_;
  void* keyContext_ = nullptr;  // the key's reference held by the library along with its handle
  std::optional<AudioMuteStatus> lastAudio_;
  std::shared_ptr<media::SelfMute> selfMute_;
  AudioMuteStatus simulatedAudio_;
  bool shuttingDown_ = false;
  // Set by the first shutdown from any thread: from then on no command is dispatched.
  std::atomic<bool> shutdownBegun_{false};
  std::shared_ptr<audio::RoomMicWriter> roomMic_;
  std::unique_ptr<RoomAudioEngine> roomAudio_;
  const std::shared_ptr<SpeakerSession> speakerSession_ = std::make_shared<SpeakerSession>();
  // Made on first use (command queue), then only read.
  std::optional<LinkRoadServices> road_;
  // Presenting, owned by the command queue (the gate has its own lock).
  // Shared with the presenter's callbacks, which may outlive a run.
  const std::shared_ptr<PresentGate> gate_ = std::make_shared<PresentGate>();
  std::shared_ptr<ScreenPresenter> presenter_;
  uint64_t presentToken_ = 0;
  std::optional<core::PresentStateWire> presentState_;
  std::optional<int64_t> presentingSince_;  // wall-clock nanoseconds
  std::optional<tal::base::TaskHandle> displacedTimer_;
  // Held weakly by everything that may call back after the helper is gone.
  std::shared_ptr<HelperApp*> self_ = std::make_shared<HelperApp*>(this);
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
