#pragma once
// The workers that move audio between the shared region's rings, the laptop's own devices and the
// room. Workers on real-time threads never wait: a busy lock drops the input or plays silence.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pontiq/audio/linear_resampler.h"
#include "pontiq/audio/room_audio_hardware.h"
#include "pontiq/audio/room_audio_scheduler.h"
#include "pontiq/audio/speaker_send_result.h"
#include "room-audio/shared/room_audio_shared.h"

namespace tal::base {
class SerialQueue;
}

namespace pontiq::audio {

// Lets a device path be switched off under a running callback: closing waits for a callback
// already inside, and every later callback finds the gate closed.
class SourceGate final {
 public:
  // Audio thread: false when the gate is busy or closed; otherwise leave() must follow.
  bool tryEnter();
  void leave();
  // The engine's side: a blocking acquire.
  void close();
  void exclusive(const std::function<void()>& fn);

 private:
  std::mutex lock_;
  bool open_ = true;
};

// A device input block (laptop microphone or the output-mix tap), downmixed and resampled to
// 48 kHz mono, into a ring.
class MonoFeeder final : public std::enable_shared_from_this<MonoFeeder> {
 public:
  // `micIOFrom`: feed only while that region's virtual microphone is in use. `owner` keeps the
  // ring's memory alive.
  MonoFeeder(room_audio_ring* ring, room_audio_shm* micIOFrom = nullptr, std::shared_ptr<void> owner = nullptr);
  // Before the device starts. Shapes outside 1-64 channels or 8-384 kHz leave the feeder unprepared.
  void prepare(const AudioStreamShape& shape);
  bool prepared() const { return resampler_.has_value(); }
  void consume(const float* input, int frames, int channels);
  // The device callback; keeps the feeder alive while the device holds it.
  AudioBlock block();
  SourceGate& gate() { return gate_; }

 private:
  static constexpr int kChunk = 1024;
  SourceGate gate_;
  room_audio_ring* ring_;
  room_audio_shm* micIOFrom_;
  std::shared_ptr<void> owner_;
  std::array<float, kChunk> mono_{};
  std::optional<LinearResampler> resampler_;
  std::vector<float> output_;
  int outputCapacity_ = 0;
};

// Ring 1 (the virtual speaker) onto the laptop's own output device.
class LaptopSpeakerPlayer final : public std::enable_shared_from_this<LaptopSpeakerPlayer> {
 public:
  explicit LaptopSpeakerPlayer(room_audio_ring* ring);
  // Once the device's shape is known (before it starts): 48 kHz to the device's rate.
  void setDeviceRate(double rate);
  // A device asking for more than the ring holds as it starts playing (a sound server refilling
  // after it ran dry) gets silence until the ring can serve the request whole; after a stall the
  // backlog goes and the ring primes again, so that the audio comes back once and plays on.
  void render(float* output, int frames, int channels);
  AudioBlock block();
  SourceGate& gate() { return gate_; }

 private:
  static constexpr int kChunk = 1024;
  SourceGate gate_;
  room_audio_ring* ring_;
  room_audio_pacer pacer_{};
  std::array<float, kChunk> mono_{};
  std::optional<LinearResampler> resampler_;
};

// Hands the room 10 ms pieces of a ring's audio, 100 a second, on the engine's sender queue.
class SpeakerSender final : public std::enable_shared_from_this<SpeakerSender> {
 public:
  using Send = std::function<SpeakerSendResult(const int16_t* samples, int count)>;
  static constexpr int kPiece = 480;

  SpeakerSender(room_audio_ring* ring, std::shared_ptr<void> owner, tal::base::SerialQueue& queue,
                std::shared_ptr<RoomAudioScheduler> scheduler, std::function<uint64_t()> now, Send send,
                std::string name, std::function<void(const std::string&)> log);
  // Both enter the queue synchronously: never call them from it. A sender runs once.
  void start();
  void stop();
  const std::string& name() const { return name_; }

 private:
  void pump();
  void step();

  room_audio_ring* ring_;
  std::shared_ptr<void> owner_;
  tal::base::SerialQueue& queue_;
  std::shared_ptr<RoomAudioScheduler> scheduler_;
  std::function<uint64_t()> now_;
  Send send_;
  std::string name_;
  std::function<void(const std::string&)> log_;
  room_audio_pacer pacer_{};
  std::array<float, kPiece> floats_{};
  std::array<int16_t, kPiece> pcm_{};
  std::shared_ptr<ScheduledWork> timer_;
  uint64_t startNs_ = 0;
  uint64_t stepsDone_ = 0;
  bool running_ = false;
  int64_t sent_ = 0;
  int64_t dropped_ = 0;
  int64_t failed_ = 0;
};

}  // namespace pontiq::audio
