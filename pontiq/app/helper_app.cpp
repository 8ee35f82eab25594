#include "pontiq/app/helper_app.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <semaphore>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/main_queue.h"
#include "pontiq/app/log_safe.h"
#include "pontiq/app/presenters.h"
#include "pontiq/core/unicode.h"
#include "pontiq/media/audio/system_audio_hardware.h"

namespace pontiq::app {

using namespace pontiq::core;

namespace {
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

std::shared_ptr<tal::base::SerialQueue> orMake(std::shared_ptr<tal::base::SerialQueue> given, const char* label,
                                               const tal::base::Clock& clock) {
  if (given) return given;
  return std::make_shared<tal::base::ThreadQueue>(label, clock);
}

HelperEnvironment completed(HelperEnvironment env) {
  if (env.clock == nullptr) env.clock = &tal::base::SystemClock::instance();
  if (!env.exit) env.exit = exitNow;
  if (!env.makePresenter) env.makePresenter = systemPresenterFactory();
  if (!env.awaitDrain) {
    env.awaitDrain = [](std::binary_semaphore& drained, int64_t bound) {
      (void)drained.try_acquire_for(std::chrono::nanoseconds(bound));
    };
  }
  return env;
}

// Sessions are closed without a goodbye unless the parent asked to leave; the shim falls back to
// a plain close where the library cannot say goodbye.
void closeLibrarySession(tlpq_session* session, bool leave) {
  if (session == nullptr) return;
  if (leave) {
    tlpq_shim_session_leave(session);
  } else {
    tlpq_session_close(session);
  }
}
}  // namespace

HelperApp::HelperApp(HelperOptions options, HelperEnvironment env)
    : options_(std::move(options)),
      env_(completed(std::move(env))),
      writer_(env_.outputFd),
      queue_(orMake(env_.queue, "com.talvane.pontiq.commands", *env_.clock)),
      linkQueue_(orMake(env_.linkQueue, "com.talvane.pontiq.link", *env_.clock)),
      chirpQueue_(orMake(env_.chirpQueue, "com.talvane.pontiq.chirp", *env_.clock)),
      lifecycle_(*queue_, *linkQueue_, closeLibrarySession, [this](const RoomEvent& e) { emit(e); }),
      roomMic_(std::make_shared<audio::RoomMicWriter>()) {
  if (options_.conformance || !env_.makeRoomAudio) return;
  roomAudio_ = env_.makeRoomAudio(RoomAudioParts{
      roomMic_,
      [speaker = speakerSession_](const int16_t* samples, int64_t count) { return speaker->send(samples, count); },
      [this](std::string_view text) { log(text); },
      [this](const RoomAudioBridgeStatus& status) { emit(events::AudioBridge{status}); }});
}

HelperApp::~HelperApp() {
  *self_ = nullptr;  // a library callback that still holds the helper weakly now finds nothing
  // The process keeps its key handle for good; a helper that goes away earlier (as in tests)
  // gives it and the signing context back.
  if (key_ && key_->handle != nullptr) {
    tlpq_key_free(std::exchange(key_->handle, nullptr));
    ClientKey::releaseFromLibrary(std::exchange(keyContext_, nullptr));
  }
}

void HelperApp::run() {
  std::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows up as a write error
  log(kVersionLine);
  queue_->sync([this] { sayHello(); });
  installSignalHandlers();
  startReader();
  // The main thread drains the main queue (the window picker is shown from there) and reads the
  // shutdown signals beside it. The shutdown runs on a thread of its own, so that the queue keeps
  // running while the link queue drains. Without a signalfd the signals stay blocked; standard
  // input still ends the run.
  auto& main = tal::base::MainQueue::main();
  bool shutdownStarted = false;
  for (;;) {
    pollfd fds[1] = {{signals_->fd(), POLLIN, 0}};
    main.waitAndRun(-1, std::span(fds, signals_->valid() ? 1 : 0));
    if (!(fds[0].revents & POLLIN)) continue;
    const auto sig = signals_->wait(0);
    if (!sig || shutdownStarted) continue;
    shutdownStarted = true;
    // Commands read from here on are dropped, even before the shutdown thread gets going.
    shutdownBegun_.store(true);
    std::thread([this, reason = fmt::format("signal-{}", *sig)] { shutdown(reason); }).detach();
  }
}

void HelperApp::sayHello() {
  if (options_.conformance) {
    emit(events::Hello{});
    return;
  }
  key_ = ClientKey::load(options_.keyFile, [this](std::string_view line) { log(line); });
  const uint32_t abi = tlpq_abi_version();
  if (abi != kExpectedLibraryABI) {
    log(fmt::format("room_link.abi_mismatch library={} header={}", abi, kExpectedLibraryABI));
  }
  emit(events::Hello{static_cast<int64_t>(abi), libraryHasCompanions(), key_->secureEnclave(), libraryHasHosting(),
                     libraryHasCable(), libraryHasLayouts()});
}

void HelperApp::installSignalHandlers() {
  signals_ = std::make_unique<tal::base::SignalWatcher>(std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP});
}

void HelperApp::startReader() {
  reader_ = std::make_unique<tal::base::LineReader>(
      env_.inputFd, kMaxCommandLineBytes, [this](const tal::base::Line& line) { onStandardInputLine(line); },
      [this] { shutdown("stdin-closed"); });
  reader_->start("pontiq.stdin");
}

void HelperApp::onStandardInputLine(const tal::base::Line& line) {
  std::string_view text = line.text;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);  // a CRLF line ends like an LF one
  if (shutdownBegun_.load()) return;
  std::function<void()> task;
  if (line.tooLong) {
    task = [this] {
      if (!shutdownBegun_.load()) log("room_link.command_ignored reason=too-long");
    };
  } else {
    if (trimSpacesAndTabs(text).empty()) return;
    task = [this, owned = std::string(text)] { handle(owned); };
  }
  // A command stuck in a frame write to a parent that stopped reading must not keep the reader from
  // seeing that parent close our input.
  if (tal::base::handOverWatchingInput(*queue_, std::move(task), env_.inputFd, kInputHangUpGraceNanos) ==
      tal::base::HandOver::inputClosed) {
    shutdown("stdin-closed");
  }
}

void HelperApp::handle(std::string_view line) {
  // A command that reaches the queue once the shutdown began would race the drain.
  if (shutdownBegun_.load()) return;
  const CommandParse parsed = parseCommand(line);
  if (const auto* ignored = std::get_if<parse::Ignored>(&parsed)) {
    log(ignored->log);
  } else if (const auto* rejected = std::get_if<parse::Rejected>(&parsed)) {
    log(rejected->log);
    emit(events::Error{rejected->op, rejected->code, std::nullopt});
  } else {
    const auto& command = std::get<parse::Command>(parsed).command;
    if (options_.conformance) {
      handleConformance(command);
    } else {
      handleLive(command);
    }
  }
}

namespace {
// The op a command's failure is reported under.
RoomOp opOf(const RoomCommand& c) {
  struct V {
    RoomOp operator()(const commands::Link&) const { return RoomOp::link; }
    RoomOp operator()(const commands::Chirp&) const { return RoomOp::link; }
    RoomOp operator()(const commands::Profile&) const { return RoomOp::profile; }
    RoomOp operator()(const commands::Present&) const { return RoomOp::present; }
    RoomOp operator()(const commands::Accept&) const { return RoomOp::accept; }
    RoomOp operator()(const commands::Decline&) const { return RoomOp::decline; }
    RoomOp operator()(const commands::MuteSelf&) const { return RoomOp::audio; }
    RoomOp operator()(const commands::RoomAudio&) const { return RoomOp::audio; }
    RoomOp operator()(const commands::Control&) const { return RoomOp::control; }
    RoomOp operator()(const commands::Team&) const { return RoomOp::host; }
    RoomOp operator()(const commands::Layout&) const { return RoomOp::layout; }
    RoomOp operator()(const commands::Inject&) const { return RoomOp::link; }
    RoomOp operator()(const commands::BrowseStart&) const { return RoomOp::browse; }
    RoomOp operator()(const commands::BrowseStop&) const { return RoomOp::browse; }
    RoomOp operator()(const commands::Leave&) const { return RoomOp::leave; }
    RoomOp operator()(const commands::RestoreSelf&) const { return RoomOp::audio; }
    RoomOp operator()(const commands::HostStart&) const { return RoomOp::host; }
    RoomOp operator()(const commands::HostCancel&) const { return RoomOp::host; }
  };
  return std::visit(V{}, c);
}
}  // namespace

void HelperApp::handleLive(const RoomCommand& command) {
  if (std::holds_alternative<commands::Inject>(command)) {
    log("room_link.command_ignored reason=inject-outside-conformance");
    return;
  }
  if (const auto* audio = std::get_if<commands::RoomAudio>(&command)) {
    if (roomAudio_) roomAudio_->update(audio->request);
    return;
  }
  struct V {
    HelperApp& app;
    bool operator()(const commands::Link& c) const { return app.startLink(c.request), true; }
    bool operator()(const commands::Chirp& c) const { return app.requestChirp(c.boxID), true; }
    bool operator()(const commands::Profile& c) const { return app.sendProfile(c.displayName), true; }
    bool operator()(const commands::Present& c) const {
      if (c.on) {
        app.startPresenting();
      } else {
        app.stopPresenting(PresentStateWire::stopped, true);
      }
      return true;
    }
    bool operator()(const commands::Accept& c) const { return app.accept(c.offer, c.scopes), true; }
    bool operator()(const commands::Decline& c) const { return app.decline(c.offer), true; }
    bool operator()(const commands::Control& c) const {
      const uint32_t action = code(c.action);
      app.hostCall(RoomOp::control, "control_" + std::string(wordOf(c.action)),
                   [action](tlpq_session* s) { return tlpq_shim_session_room_control(s, action); });
      return true;
    }
    bool operator()(const commands::Team& c) const {
      const std::string team = c.teamID;
      app.hostCall(RoomOp::host, "team",
                   [team](tlpq_session* s) { return tlpq_shim_session_choose_team(s, team.c_str()); });
      return true;
    }
    bool operator()(const commands::HostStart&) const {
      app.hostCall(RoomOp::host, "host_start", tlpq_shim_session_host_start);
      return true;
    }
    bool operator()(const commands::HostCancel&) const {
      app.hostCall(RoomOp::host, "host_cancel", tlpq_shim_session_host_cancel);
      return true;
    }
    bool operator()(const commands::Layout& c) const { return app.sendLayout(c.layout), true; }
    bool operator()(const commands::Leave&) const { return app.leave(), true; }
    bool operator()(const commands::MuteSelf& c) const { return app.muteSelf(c.excludePids), true; }
    bool operator()(const commands::RestoreSelf&) const { return app.restoreSelf(), true; }
    bool operator()(const commands::BrowseStart&) const { return app.browserOnQueue().start(), true; }
    bool operator()(const commands::BrowseStop&) const { return app.browserOnQueue().stop(), true; }
    bool operator()(const commands::Inject&) const { return false; }
    bool operator()(const commands::RoomAudio&) const { return false; }
  };
  if (std::visit(V{*this}, command)) return;
  // Only the commands handled before the dispatch come here; should one ever be left unserved,
  // the parent hears so rather than nothing at all.
  emit(events::Error{opOf(command), RoomErrorCode::unsupported, std::nullopt});
}

RoomBrowser& HelperApp::browserOnQueue() {
  if (!browser_) {
    browser_ = RoomBrowser::make(
        *queue_, [this](const RoomEvent& e) { emit(e); }, [this](std::string_view text) { log(text); },
        env_.browserServices ? env_.browserServices() : liveRoomBrowserServices());
  }
  return *browser_;
}

void HelperApp::emitAudio(const AudioMuteStatus& status) {
  emit(events::Audio{status.micMuted, status.speakerMuted, status.marker});
}

std::shared_ptr<media::SelfMute> HelperApp::selfMuteOnQueue() {
  if (selfMute_) return selfMute_;
  if (!options_.audioMarker) return nullptr;
  auto logLine = [this](std::string_view text) { log(text); };
  auto hardware =
      env_.makeAudioHardware ? env_.makeAudioHardware(logLine) : media::makeSoundServerAudioHardware(logLine);
  selfMute_ = media::SelfMute::make(*options_.audioMarker, std::move(hardware), logLine, *env_.clock);
  // Changes arrive on the hardware's listener queue; only a status that differs reaches the parent.
  selfMute_->setOnChange([weak = std::weak_ptr<HelperApp*>(self_), queue = queue_](const AudioMuteStatus& status) {
    queue->async([weak, status] {
      const auto self = weak.lock();
      if (!self) return;
      HelperApp& app = **self;
      if (app.lastAudio_ && *app.lastAudio_ == status) return;
      app.lastAudio_ = status;
      app.emitAudio(status);
    });
  });
  return selfMute_;
}

void HelperApp::muteSelf(const std::vector<int32_t>& excludePids) {
  const auto selfMute = selfMuteOnQueue();
  if (!selfMute) {
    log("room_link.audio_rejected reason=no-marker-path");
    emit(events::Error{RoomOp::audio, RoomErrorCode::badRequest, std::nullopt});
    return;
  }
  const auto muted = selfMute->mute(excludePids);
  if (!muted) {
    log("room_link.audio_failed op=mute error=" + logSafe(muted.error().description()));
    emit(events::Error{RoomOp::audio, RoomErrorCode::internal, std::nullopt});
  }
  lastAudio_ = muted ? *muted : selfMute->status();
  emitAudio(*lastAudio_);
}

void HelperApp::restoreSelf() {
  const auto selfMute = selfMuteOnQueue();
  lastAudio_ = selfMute ? selfMute->restore() : AudioMuteStatus{};
  emitAudio(*lastAudio_);
}

void HelperApp::handleConformance(const RoomCommand& command) {
  const auto error = [this](RoomOp op, RoomErrorCode code) { emit(events::Error{op, code, std::nullopt}); };
  const auto audio = [this](bool on) {
    simulatedAudio_ = AudioMuteStatus{on, on, on};
    lastAudio_ = simulatedAudio_;
    emit(events::Audio{on, on, on});
  };
  struct V {
    HelperApp& app;
    decltype(error)& err;
    decltype(audio)& aud;
    void operator()(const commands::Link& c) const {
      err(RoomOp::link,
          std::holds_alternative<CodeProof>(c.request.proof) ? RoomErrorCode::unreachable : RoomErrorCode::unsupported);
    }
    void operator()(const commands::Chirp&) const { app.log("room_link.chirp outcome=unreachable status=0"); }
    void operator()(const commands::Profile&) const { err(RoomOp::profile, RoomErrorCode::unsupported); }
    void operator()(const commands::Present&) const { err(RoomOp::present, RoomErrorCode::badRequest); }
    void operator()(const commands::Accept&) const { err(RoomOp::accept, RoomErrorCode::unsupported); }
    void operator()(const commands::Decline&) const { err(RoomOp::decline, RoomErrorCode::unsupported); }
    void operator()(const commands::MuteSelf&) const { aud(true); }
    void operator()(const commands::RestoreSelf&) const { aud(false); }
    void operator()(const commands::RoomAudio& c) const {
      app.emit(events::AudioBridge{RoomAudioBridgeStatus{
          c.request.bridge ? RoomAudioBridgeState::unavailable : RoomAudioBridgeState::off, false, false, false}});
    }
    void operator()(const commands::Control&) const { err(RoomOp::control, RoomErrorCode::badRequest); }
    void operator()(const commands::Team&) const { err(RoomOp::host, RoomErrorCode::badRequest); }
    void operator()(const commands::HostStart&) const { err(RoomOp::host, RoomErrorCode::badRequest); }
    void operator()(const commands::HostCancel&) const { err(RoomOp::host, RoomErrorCode::badRequest); }
    void operator()(const commands::Layout&) const { err(RoomOp::layout, RoomErrorCode::unsupported); }
    void operator()(const commands::Inject& c) const { app.writer_.writeEventJSON(c.json); }
    void operator()(const commands::BrowseStart&) const { app.emit(events::BrowseStateChanged{BrowseState::browsing}); }
    void operator()(const commands::BrowseStop&) const { app.emit(events::BrowseStateChanged{BrowseState::stopped}); }
    void operator()(const commands::Leave&) const { app.log("room_link.leave_ignored reason=no-link"); }
  };
  std::visit(V{*this, error, audio}, command);
}

void HelperApp::shutdownStep(const std::string& reason) {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  log(fmt::format("room_link.shutdown reason={}", reason));
  gate_->close();  // no further screen unit reaches the library
  if (const auto presenter = std::exchange(presenter_, nullptr)) presenter->stop();
  if (displacedTimer_) std::exchange(displacedTimer_, std::nullopt)->cancel();
  speakerSession_->setHolder(nullptr);  // no further speaker audio reaches the library
  if (roomAudio_) roomAudio_->shutdown();
  if (const auto link = lifecycle_.current(); link && lifecycle_.detach(link)) {
    std::vector<tlpq_session*> sessions;
    if (tlpq_session* own = link->holder->take()) sessions.push_back(own);
    if (link->retiring != nullptr) sessions.push_back(std::exchange(link->retiring, nullptr));
    lifecycle_.close(std::move(sessions), link, false, nullptr);
  }
  // Last, once nothing carries room audio any more: the speakers come back; the microphone stays
  // muted and the marker stays for the restore.
  if (selfMute_) selfMute_->releaseTapKeepingMarker();
}

void HelperApp::drainForShutdown(const std::string& reason) {
  shutdownBegun_.store(true);
  auto drained = std::make_shared<std::binary_semaphore>(0);
  // The step and the link queue's drain share one bound: a command stuck in a frame write to a
  // parent that stopped reading must not hold the exit back.
  queue_->async([this, reason, drained] {
    shutdownStep(reason);
    // Behind the closes the step scheduled and any blocking link step already running.
    linkQueue_->async([drained] { drained->release(); });
  });
  env_.awaitDrain(*drained, kShutdownDrainNanos);
}

void HelperApp::shutdown(const std::string& reason) {
  drainForShutdown(reason);
  env_.exit(0);
  exitNow(0);  // in case the injected exit returned
}

int restoreAudioOnce(const std::optional<std::string>& audioMarker, bool conformance, int outputFd,
                     const RestoreFromMarker& restore) {
  std::signal(SIGPIPE, SIG_IGN);
  FrameWriter writer(outputFd);
  writer.writeLog(kVersionLine + " mode=restore-audio");
  if (conformance || !audioMarker) return 0;
  const bool found = restore ? restore(*audioMarker, [&](std::string_view t) { writer.writeLog(t); }) : false;
  writer.writeLog(fmt::format("room_link.audio_restored marker={}", found ? "true" : "false"));
  return 0;
}

}  // namespace pontiq::app
