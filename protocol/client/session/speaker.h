#pragma once
// The Mac's meeting audio on its way to the room's speaker. The session handle appends PCM chunks
// of any length to the shared Queue; once per turn of the I/O loop the Pump cuts everything queued
// into 20 ms frames on one sample timeline, encodes them and hands each packet to a writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "protocol/media/opus.h"
#include "protocol/session/error.h"

namespace talpontiq::client::session::speaker {

inline constexpr size_t kFrameSamples = 960;
// No new chunk is taken while this many samples wait: about half a second at 48 kHz.
inline constexpr uint64_t kQueueLimit = 24000;

struct Chunk {
  std::vector<int16_t> samples;  // mono, 48 kHz
  uint64_t dropped = 0;          // samples refused just before this chunk
};

// Shared between the session handle (appends) and the I/O thread (takes everything).
class Queue {
 public:
  // False when kQueueLimit or more samples already wait: the samples are dropped and counted, and
  // the next accepted chunk carries the count so the timeline keeps its length.
  bool push(std::span<const int16_t> samples);
  // Called, outside the lock, when a push finds the queue empty.
  void set_waker(std::function<void()> wake);
  // Every chunk, in order; the queue is left empty and its queued count 0. The dropped count stays.
  std::deque<Chunk> take_all();

  uint64_t queued() const;
  uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Chunk> chunks_;
  std::shared_ptr<const std::function<void()>> waker_;
  uint64_t queued_ = 0;
  uint64_t dropped_ = 0;
};

struct Frame {
  std::array<int16_t, kFrameSamples> samples{};
  uint64_t index = 0;  // sample index of its first sample
};

// What the pump reports about audio it lost: the event name, whether it is a warning (else a
// debug note) and the error's text. The I/O loop routes these into the session's diagnostics.
struct Note {
  std::string_view name;
  bool warning = false;
  std::string error;
};
using NoteSink = std::function<void(const Note&)>;

// Sends one packet on the speaker track: the client session's write_speaker in the I/O loop.
using Writer = std::function<std::expected<void, ::talpontiq::session::error::SessionError>(
    std::span<const uint8_t> packet, uint64_t index, int64_t now)>;

class Pump {
 public:
  // Encodes only when the grant includes the speaker scope and an encoder can be made; otherwise
  // frames are still cut (the timeline moves on) and thrown away.
  Pump(std::shared_ptr<Queue> queue, bool speaker_granted, NoteSink notes = {});

  // One pass over the queue. True when the writer accepted at least one packet.
  bool pump(const Writer& write, const tal::base::Clock& clock);
  // The same pass over chunks already taken out of the queue.
  bool pass(const std::deque<Chunk>& chunks, const Writer& write, const tal::base::Clock& clock);

  uint64_t next_index() const { return next_index_; }
  size_t pending() const { return pending_len_; }
  bool encoding() const { return encoder_.has_value(); }

 private:
  void cut(const Chunk& chunk, std::vector<Frame>& frames);
  void emit_pending(std::vector<Frame>& frames);
  void note(std::string_view name, bool warning, std::string error) const;

  std::shared_ptr<Queue> queue_;
  std::array<int16_t, kFrameSamples> pending_{};
  size_t pending_len_ = 0;
  uint64_t next_index_ = 0;
  std::optional<media::opus::Encoder> encoder_;
  NoteSink notes_;
};

}  // namespace talpontiq::client::session::speaker
