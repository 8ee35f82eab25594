#include "pontiq/audio/room_audio_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "base/executor.h"
#include "pontiq/audio/mapped_region.h"

namespace pontiq::audio {

using core::RoomAudioBridgeState;
using core::RoomAudioPath;

namespace {
constexpr int64_t kPollNanos = 20'000'000;

const char* text(bool b) {
  return b ? "true" : "false";
}
}  // namespace

struct RoomAudioEngine::Core : std::enable_shared_from_this<Core> {
  struct LaptopCapture {
    uint64_t token = 0;
    std::shared_ptr<MonoFeeder> feeder;
    std::optional<AudioIOHandle> handle;
  };
  struct LaptopPlayback {
    uint64_t token = 0;
    std::shared_ptr<LaptopSpeakerPlayer> player;
    std::optional<AudioIOHandle> handle;
  };
  struct MicPath {
    RoomAudioPath kind = RoomAudioPath::none;
    uint64_t generation = 0;  // room
    std::optional<LaptopCapture> capture;
  };
  struct SpeakerPath {
    RoomAudioPath kind = RoomAudioPath::none;
    std::shared_ptr<SpeakerSender> sender;  // room
    std::optional<LaptopPlayback> playback;
  };
  struct TapRun {
    uint64_t token = 0;
    std::vector<int32_t> pids;
    std::shared_ptr<MonoFeeder> feeder;
    std::shared_ptr<SpeakerSender> sender;
    std::optional<AudioIOHandle> handle;
  };

  Core(Parts p, tal::base::SerialQueue& q, tal::base::SerialQueue& sq)
      : roomMic(std::move(p.roomMic)),
        queue(q),
        hardware(std::move(p.hardware)),
        attacher(std::move(p.attacher)),
        scheduler(std::move(p.scheduler)),
        now(std::move(p.now)),
        ownPid(p.ownPid),
        send(std::move(p.send)),
        logSink(std::move(p.log)),
        onStatus(std::move(p.onStatus)),
        senderQueue(sq) {}

  std::shared_ptr<RoomMicWriter> roomMic;
  tal::base::SerialQueue& queue;
  std::shared_ptr<RoomAudioHardware> hardware;
  std::shared_ptr<RoomAudioAttaching> attacher;
  std::shared_ptr<RoomAudioScheduler> scheduler;
  std::function<uint64_t()> now;
  int32_t ownPid;
  SpeakerSender::Send send;
  std::function<void(const std::string&)> logSink;
  std::function<void(const core::RoomAudioBridgeStatus&)> onStatus;
  tal::base::SerialQueue& senderQueue;
  std::optional<core::RoomAudioRequest> request;
  bool attaching = false;
  std::shared_ptr<MappedRegion> region;
  RoomAudioIO io;
  uint64_t linkGeneration = 0;
  bool linkCarries = false;
  bool audioLost = false;
  std::shared_ptr<ScheduledWork> poll;
  MicPath mic;
  SpeakerPath speaker;
  std::optional<TapRun> tap;
  uint64_t lastToken = 0;
  core::RoomAudioBridgeStatus lastStatus = core::RoomAudioBridgeStatus::off;
  bool isShutDown = false;

  void log(const std::string& line) const {
    if (logSink) logSink(line);
  }

  std::vector<int32_t> exclusionList() const {
    std::vector<int32_t> pids = request ? request->excludePids : std::vector<int32_t>{};
    if (std::find(pids.begin(), pids.end(), ownPid) == pids.end()) pids.push_back(ownPid);
    return pids;
  }

  // --- requests

  void update(const core::RoomAudioRequest& r) {
    if (isShutDown) return;
    request = r;
    if (tap && tap->pids != exclusionList()) stopTap();
    if (r.bridge) {
      if (!attaching) {
        attaching = true;
        std::weak_ptr<Core> weak = weak_from_this();
        attacher->start(
            queue,
            [weak](std::shared_ptr<MappedRegion> offered) {
              if (auto self = weak.lock()) {
                self->attached(std::move(offered));
              } else if (offered) {
                offered->invalidate();
              }
            },
            [weak] {
              if (auto self = weak.lock()) self->dropRegion();
            });
      }
      apply(true);
    } else {
      apply(true);
      if (attaching) {
        attaching = false;
        attacher->stop();
        dropRegion();
      }
    }
  }

  void setLink(std::optional<uint64_t> generation, bool carries) {
    if (isShutDown) return;
    linkGeneration = generation.value_or(0);
    linkCarries = generation.has_value() && carries;
    if (!generation) audioLost = false;
    apply(false);
  }

  void setAudioLost(bool lost) {
    if (isShutDown || lost == audioLost) return;
    audioLost = lost;
    apply(false);
  }

  void shutdown() {
    if (isShutDown) return;
    isShutDown = true;
    request.reset();
    apply(false);
    if (attaching) {
      attaching = false;
      attacher->stop();
    }
    dropRegion();
  }

  // --- the region

  void attached(std::shared_ptr<MappedRegion> offered) {
    if (!offered) return;
    if (!attaching || isShutDown || region) {
      offered->invalidate();
      return;
    }
    region = std::move(offered);
    io = region->ioFlags().value_or(RoomAudioIO::idle());
    std::weak_ptr<Core> weak = weak_from_this();
    poll = scheduler->repeating(kPollNanos, queue, [weak] {
      if (auto self = weak.lock()) self->pollTick();
    });
    apply(false);
  }

  void pollTick() {
    if (!region) return;
    const auto words = region->ioFlags();
    if (!words || *words == io) return;
    io = *words;
    apply(false);
  }

  void dropRegion() {
    if (!region) return;
    auto dropped = std::move(region);
    region.reset();
    io = RoomAudioIO::idle();
    apply(false);
    if (poll) poll->cancel();
    poll.reset();
    dropped->setSource(RoomAudioSourceValue::none);
    dropped->invalidate();
  }

  // --- routing

  bool micMatches(RoomAudioPath want) const {
    switch (want) {
      case RoomAudioPath::room:
        return mic.kind == RoomAudioPath::room && mic.generation == linkGeneration;
      case RoomAudioPath::laptop:
        return mic.kind == RoomAudioPath::laptop && mic.capture && mic.capture->handle;
      case RoomAudioPath::none:
        return mic.kind == RoomAudioPath::none;
    }
    return false;
  }

  bool speakerMatches(RoomAudioPath want) const {
    switch (want) {
      case RoomAudioPath::room:
        return speaker.kind == RoomAudioPath::room;
      case RoomAudioPath::laptop:
        return speaker.kind == RoomAudioPath::laptop && speaker.playback && speaker.playback->handle;
      case RoomAudioPath::none:
        return speaker.kind == RoomAudioPath::none;
    }
    return false;
  }

  void apply(bool force) {
    assert(queue.isCurrent());
    core::RoomAudioRoutingInputs in;
    in.bridge = request && request->bridge;
    in.attached = region != nullptr;
    in.wantRoom = request && request->route == core::RoomAudioRoute::room;
    in.link = linkCarries;
    in.audioLost = audioLost;
    in.micIO = io.mic;
    in.speakerIO = io.speaker;
    const auto routing = core::routeRoomAudio(in);

    if (!micMatches(routing.mic)) stopMic();
    if (!speakerMatches(routing.speaker)) stopSpeaker();
    if (tap && (!routing.tap || !tap->handle)) stopTap();

    if (!micMatches(routing.mic)) startMic(routing.mic);
    if (!speakerMatches(routing.speaker)) startSpeaker(routing.speaker);
    if (routing.tap && !tap) startTap();

    if (region) region->setSource(micSource());
    report(routing.state, force);
  }

  RoomAudioSourceValue micSource() const {
    switch (mic.kind) {
      case RoomAudioPath::room:
        return RoomAudioSourceValue::room;
      case RoomAudioPath::laptop:
        return RoomAudioSourceValue::laptop;
      case RoomAudioPath::none:
        break;
    }
    return RoomAudioSourceValue::none;
  }

  void report(RoomAudioBridgeState state, bool force) {
    const bool active = state == RoomAudioBridgeState::laptop || state == RoomAudioBridgeState::room;
    core::RoomAudioBridgeStatus status;
    status.state = state;
    status.micInUse = active && io.mic;
    status.speakerInUse = active && io.speaker;
    status.tap = tap && tap->handle;
    if (isShutDown) return;
    if (!force && status == lastStatus) return;
    lastStatus = status;
    log(fmt::format("room_audio.bridge state={} mic_in_use={} speaker_in_use={} tap={} mic={}", core::wordOf(state),
                    text(status.micInUse), text(status.speakerInUse), text(status.tap), core::wordOf(mic.kind)));
    if (onStatus) onStatus(status);
  }

  std::function<void()> reconfigureFor(uint64_t token) {
    std::weak_ptr<Core> weak = weak_from_this();
    tal::base::SerialQueue* q = &queue;
    return [weak, q, token] {
      if (weak.expired()) return;
      q->async([weak, token] {
        if (auto self = weak.lock()) self->restart(token);
      });
    };
  }

  void restart(uint64_t token) {
    if (isShutDown) return;
    if (mic.kind == RoomAudioPath::laptop && mic.capture && mic.capture->token == token) {
      log("room_audio.path_restart path=laptop-mic");
      stopMic();
    } else if (speaker.kind == RoomAudioPath::laptop && speaker.playback && speaker.playback->token == token) {
      log("room_audio.path_restart path=laptop-speaker");
      stopSpeaker();
    } else if (tap && tap->token == token) {
      log("room_audio.path_restart path=tap");
      stopTap();
    } else {
      return;
    }
    apply(false);
  }

  // --- the microphone path

  void startMic(RoomAudioPath want) {
    if (!region) return;
    switch (want) {
      case RoomAudioPath::none:
        mic = MicPath{};
        return;
      case RoomAudioPath::room:
        if (linkGeneration == 0) return;
        roomMic->bind(region->micRing(), region->shm(), linkGeneration);
        mic = MicPath{RoomAudioPath::room, linkGeneration, std::nullopt};
        return;
      case RoomAudioPath::laptop:
        break;
    }
    auto feeder = std::make_shared<MonoFeeder>(region->micRing(), region->shm());
    const uint64_t token = ++lastToken;
    mic = MicPath{RoomAudioPath::laptop, 0, LaptopCapture{token, feeder, std::nullopt}};
    const auto handle = hardware->startInput(
        [feeder](const AudioStreamShape& shape) {
          feeder->prepare(shape);
          return feeder->block();
        },
        reconfigureFor(token));
    if (handle) {
      mic.capture->handle = *handle;
    } else {
      feeder->gate().close();
      log("room_audio.path_failed path=laptop-mic error=" + handle.error().logValue());
    }
  }

  void stopMic() {
    if (mic.kind == RoomAudioPath::room) roomMic->unbind();
    if (mic.kind == RoomAudioPath::laptop && mic.capture) {
      mic.capture->feeder->gate().close();
      if (mic.capture->handle) hardware->stop(*mic.capture->handle);
    }
    mic = MicPath{};
  }

  // --- the speaker path

  std::shared_ptr<SpeakerSender> makeSender(room_audio_ring* ring, std::shared_ptr<void> owner, std::string name) {
    return std::make_shared<SpeakerSender>(ring, std::move(owner), senderQueue, scheduler, now, send, std::move(name),
                                           logSink);
  }

  void startSpeaker(RoomAudioPath want) {
    if (!region) return;
    switch (want) {
      case RoomAudioPath::none:
        speaker = SpeakerPath{};
        return;
      case RoomAudioPath::room: {
        room_audio_ring_drop_buffered(region->speakerRing());
        auto sender = makeSender(region->speakerRing(), nullptr, "speakers");
        sender->start();
        speaker = SpeakerPath{RoomAudioPath::room, sender, std::nullopt};
        return;
      }
      case RoomAudioPath::laptop:
        break;
    }
    room_audio_ring_drop_buffered(region->speakerRing());
    auto player = std::make_shared<LaptopSpeakerPlayer>(region->speakerRing());
    const uint64_t token = ++lastToken;
    speaker = SpeakerPath{RoomAudioPath::laptop, nullptr, LaptopPlayback{token, player, std::nullopt}};
    const auto handle = hardware->startOutput(
        [player](const AudioStreamShape& shape) {
          player->setDeviceRate(shape.channels >= 1 && shape.channels <= 64 ? shape.sampleRate : 0);
          return player->block();
        },
        reconfigureFor(token));
    if (handle) {
      speaker.playback->handle = *handle;
    } else {
      player->gate().close();
      log("room_audio.path_failed path=laptop-speaker error=" + handle.error().logValue());
    }
  }

  void stopSpeaker() {
    if (speaker.kind == RoomAudioPath::room && speaker.sender) speaker.sender->stop();
    if (speaker.kind == RoomAudioPath::laptop && speaker.playback) {
      speaker.playback->player->gate().close();
      if (speaker.playback->handle) hardware->stop(*speaker.playback->handle);
    }
    speaker = SpeakerPath{};
  }

  // --- the tap

  void startTap() {
    const uint64_t token = ++lastToken;
    tap = TapRun{token, exclusionList(), nullptr, nullptr, std::nullopt};
    std::shared_ptr<PrivateRing> ring = PrivateRing::make();
    if (!ring) {
      log("room_audio.path_failed path=tap error=memory");
      return;
    }
    auto feeder = std::make_shared<MonoFeeder>(ring->ring(), nullptr, ring);
    auto sender = makeSender(ring->ring(), ring, "tap");
    const auto handle = hardware->startTap(
        tap->pids,
        [feeder](const AudioStreamShape& shape) {
          feeder->prepare(shape);
          return feeder->block();
        },
        reconfigureFor(token));
    if (!handle) {
      feeder->gate().close();
      log("room_audio.path_failed path=tap error=" + handle.error().logValue());
      return;
    }
    tap->handle = *handle;
    tap->feeder = feeder;
    tap->sender = sender;
    sender->start();
  }

  void stopTap() {
    if (!tap) return;
    if (tap->feeder) tap->feeder->gate().close();
    if (tap->handle) hardware->stop(*tap->handle);
    if (tap->sender) tap->sender->stop();
    tap.reset();
  }
};

namespace {
std::shared_ptr<tal::base::SerialQueue> orMake(std::shared_ptr<tal::base::SerialQueue> q, const char* label) {
  return q ? std::move(q) : std::make_shared<tal::base::ThreadQueue>(label);
}
}  // namespace

RoomAudioEngine::RoomAudioEngine(Parts parts)
    : queue_(orMake(std::move(parts.queue), kRoomAudioEngineQueue)),
      senderQueue_(orMake(std::move(parts.senderQueue), kRoomAudioSenderQueue)),
      roomMic_(parts.roomMic ? parts.roomMic : std::make_shared<RoomMicWriter>()) {
  parts.roomMic = roomMic_;
  core_ = std::make_shared<Core>(std::move(parts), *queue_, *senderQueue_);
}

RoomAudioEngine::~RoomAudioEngine() {
  shutdown();
  queue_->sync([] {});
  // Work still queued finds the engine gone; the queues outlive it.
  core_.reset();
}

void RoomAudioEngine::update(const core::RoomAudioRequest& request) {
  queue_->async([weak = std::weak_ptr<Core>(core_), request] {
    if (auto core = weak.lock()) core->update(request);
  });
}

void RoomAudioEngine::setLink(std::optional<uint64_t> generation, bool carries) {
  queue_->async([weak = std::weak_ptr<Core>(core_), generation, carries] {
    if (auto core = weak.lock()) core->setLink(generation, carries);
  });
}

void RoomAudioEngine::setAudioLost(bool lost) {
  queue_->async([weak = std::weak_ptr<Core>(core_), lost] {
    if (auto core = weak.lock()) core->setAudioLost(lost);
  });
}

void RoomAudioEngine::shutdown() {
  queue_->sync([core = core_] { core->shutdown(); });
}

}  // namespace pontiq::audio
