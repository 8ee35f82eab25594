#include "protocol/client/session/speaker.h"

#include <algorithm>
#include <utility>

namespace talpontiq::client::session::speaker {

bool Queue::push(std::span<const int16_t> samples) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (queued_ >= kQueueLimit) {
      dropped_ += samples.size();
      return false;
    }
    if (chunks_.empty()) wake = waker_;
    chunks_.push_back(Chunk{std::vector<int16_t>(samples.begin(), samples.end()), dropped_});
    dropped_ = 0;
    queued_ += samples.size();
  }
  if (wake) (*wake)();
  return true;
}

void Queue::set_waker(std::function<void()> wake) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
  std::lock_guard lock(mutex_);
  waker_ = std::move(shared);
}

std::deque<Chunk> Queue::take_all() {
  std::deque<Chunk> out;
  std::lock_guard lock(mutex_);
  out.swap(chunks_);
  queued_ = 0;
  return out;
}

uint64_t Queue::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

uint64_t Queue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

Pump::Pump(std::shared_ptr<Queue> queue, bool speaker_granted, NoteSink notes)
    : queue_(std::move(queue)), notes_(std::move(notes)) {
  if (!speaker_granted) return;
  auto made = media::opus::Encoder::create();
  if (made) {
    encoder_.emplace(std::move(*made));
  } else {
    note("pontiq.opus_unavailable", true, media::opus::describe(made.error()));
  }
}

void Pump::note(std::string_view name, bool warning, std::string error) const {
  if (notes_) notes_(Note{name, warning, std::move(error)});
}

void Pump::emit_pending(std::vector<Frame>& frames) {
  Frame& f = frames.emplace_back();
  f.samples = pending_;
  f.index = next_index_;
  next_index_ += kFrameSamples;
  pending_len_ = 0;
}

void Pump::cut(const Chunk& chunk, std::vector<Frame>& frames) {
  uint64_t gap = chunk.dropped;
  // Refused samples first fill the frame that was waiting, as silence...
  if (pending_len_ > 0) {
    const size_t z = static_cast<size_t>(std::min<uint64_t>(kFrameSamples - pending_len_, gap));
    std::fill_n(pending_.begin() + static_cast<ptrdiff_t>(pending_len_), z, int16_t{0});
    pending_len_ += z;
    gap -= z;
    if (pending_len_ == kFrameSamples) emit_pending(frames);
  }
  // ...and the rest of them is time skipped without frames.
  next_index_ += gap;

  std::span<const int16_t> rest(chunk.samples);
  if (pending_len_ > 0) {
    const size_t n = std::min(kFrameSamples - pending_len_, rest.size());
    std::copy_n(rest.begin(), n, pending_.begin() + static_cast<ptrdiff_t>(pending_len_));
    pending_len_ += n;
    rest = rest.subspan(n);
    if (pending_len_ == kFrameSamples) emit_pending(frames);
  }
  while (rest.size() >= kFrameSamples) {
    Frame& f = frames.emplace_back();
    std::copy_n(rest.begin(), kFrameSamples, f.samples.begin());
    f.index = next_index_;
    next_index_ += kFrameSamples;
    rest = rest.subspan(kFrameSamples);
  }
  std::copy(rest.begin(), rest.end(), pending_.begin() + static_cast<ptrdiff_t>(pending_len_));
  pending_len_ += rest.size();
}

bool Pump::pump(const Writer& write, const tal::base::Clock& clock) {
  return pass(queue_->take_all(), write, clock);
}

bool Pump::pass(const std::deque<Chunk>& chunks, const Writer& write, const tal::base::Clock& clock) {
  if (chunks.empty()) return false;

  std::vector<Frame> frames;
  for (const Chunk& c : chunks) cut(c, frames);
  if (!encoder_) return false;

  bool wrote = false;
  std::array<uint8_t, media::opus::kMaxPacket> scratch;
  for (const Frame& f : frames) {
    auto len = encoder_->encode(f.samples, scratch);
    if (!len) {
      note("pontiq.speaker_unencoded", true, media::opus::describe(len.error()));
      continue;
    }
    auto sent = write(std::span<const uint8_t>(scratch.data(), *len), f.index, clock.monotonicNanos());
    if (!sent) {
      note("pontiq.speaker_unsent", false, ::talpontiq::session::error::describe(sent.error()));
      continue;
    }
    wrote = true;
  }
  return wrote;
}

}  // namespace talpontiq::client::session::speaker
