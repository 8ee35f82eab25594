#include "room-audio/shared/room_audio_shared.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "room-audio/shared/signing_team.h"

namespace {

// The layout is shared with another program: every offset and size is part of the format.
static_assert(sizeof(room_audio_ring) == 0x8100);
static_assert(offsetof(room_audio_ring, write_index) == 0x00);
static_assert(offsetof(room_audio_ring, read_index) == 0x40);
static_assert(offsetof(room_audio_ring, underruns) == 0x80);
static_assert(offsetof(room_audio_ring, reader_dropped) == 0x88);
static_assert(offsetof(room_audio_ring, writer_dropped) == 0xC0);
static_assert(offsetof(room_audio_ring, samples) == 0x100);
static_assert(sizeof(room_audio_shm) == ROOM_AUDIO_SHM_SIZE && ROOM_AUDIO_SHM_SIZE == 0x102C0);
static_assert(offsetof(room_audio_shm, magic) == 0x00);
static_assert(offsetof(room_audio_shm, version) == 0x04);
static_assert(offsetof(room_audio_shm, capacity) == 0x08);
static_assert(offsetof(room_audio_shm, sample_rate) == 0x0C);
static_assert(offsetof(room_audio_shm, heartbeat) == 0x40);
static_assert(offsetof(room_audio_shm, source) == 0x48);
static_assert(offsetof(room_audio_shm, mic_in_use) == 0x80);
static_assert(offsetof(room_audio_shm, speaker_in_use) == 0x84);
static_assert(offsetof(room_audio_shm, rings) == 0xC0);
static_assert(offsetof(room_audio_shm, rings) + sizeof(room_audio_ring) == 0x81C0);
static_assert(sizeof(float) == 4);
// Both processes must see the same words without a lock: the atomics have to be address-free.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= 8);

constexpr uint64_t kCapacity = ROOM_AUDIO_RING_CAPACITY;
constexpr uint64_t kMask = kCapacity - 1;
constexpr uint8_t kMagic[4] = {'Q', 'V', 'R', 'M'};

template <typename T>
std::atomic_ref<T> word(const T& w) {
  // Loads through a const path only read; atomic_ref needs a mutable reference.
  return std::atomic_ref<T>(const_cast<T&>(w));
}

bool layoutFits(const void* memory, size_t size) {
  return memory != nullptr && reinterpret_cast<uintptr_t>(memory) % 64 == 0 && size >= ROOM_AUDIO_SHM_SIZE;
}

void copyIn(room_audio_ring* ring, uint64_t index, const float* frames, uint64_t n) {
  const uint64_t slot = index & kMask;
  const uint64_t first = std::min(n, kCapacity - slot);
  std::memcpy(ring->samples + slot, frames, first * sizeof(float));
  if (n > first) std::memcpy(ring->samples, frames + first, (n - first) * sizeof(float));
}

void copyOut(const room_audio_ring* ring, uint64_t index, float* out, uint64_t n) {
  const uint64_t slot = index & kMask;
  const uint64_t first = std::min(n, kCapacity - slot);
  std::memcpy(out, ring->samples + slot, first * sizeof(float));
  if (n > first) std::memcpy(out + first, ring->samples, (n - first) * sizeof(float));
}

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

void clearOut(char* out, size_t outSize) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
}

}  // namespace

namespace room_audio {

bool copySigningTeam(std::string_view configured, char* out, size_t outSize) {
  clearOut(out, outSize);
  if (out == nullptr || outSize < 11 || configured.size() != 10) return false;
  char team[11] = {};
  std::memcpy(team, configured.data(), 10);
  if (!room_audio_is_team_id(team)) return false;
  std::memcpy(out, team, sizeof team);
  return true;
}

}  // namespace room_audio

extern "C" {

size_t room_audio_shm_size(void) {
  return ROOM_AUDIO_SHM_SIZE;
}

room_audio_shm* room_audio_shm_init(void* memory, size_t size) {
  if (!layoutFits(memory, size)) return nullptr;
  std::memset(memory, 0, ROOM_AUDIO_SHM_SIZE);
  auto* region = static_cast<room_audio_shm*>(memory);
  std::memcpy(region->magic, kMagic, 4);
  region->version = ROOM_AUDIO_VERSION;
  region->capacity = ROOM_AUDIO_RING_CAPACITY;
  region->sample_rate = ROOM_AUDIO_SAMPLE_RATE;
  std::atomic_thread_fence(std::memory_order_release);
  return region;
}

room_audio_shm* room_audio_shm_attach(void* memory, size_t size) {
  if (!layoutFits(memory, size)) return nullptr;
  auto* region = static_cast<room_audio_shm*>(memory);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (std::memcmp(region->magic, kMagic, 4) != 0 || region->version != ROOM_AUDIO_VERSION ||
      region->capacity != ROOM_AUDIO_RING_CAPACITY || region->sample_rate != ROOM_AUDIO_SAMPLE_RATE) {
    return nullptr;
  }
  return region;
}

room_audio_ring* room_audio_shm_ring(room_audio_shm* region, int which) {
  if (region == nullptr || (which != 0 && which != 1)) return nullptr;
  return &region->rings[which];
}

uint64_t room_audio_now_ns(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void room_audio_shm_beat(room_audio_shm* region, uint64_t ns) {
  if (region == nullptr) return;
  word(region->heartbeat).store(ns, std::memory_order_release);
}

bool room_audio_shm_helper_alive(const room_audio_shm* region, uint64_t now) {
  if (region == nullptr) return false;
  const uint64_t beat = word(region->heartbeat).load(std::memory_order_acquire);
  if (beat == 0) return false;
  const uint64_t gap = now >= beat ? now - beat : beat - now;
  return gap <= 500'000'000u;
}

void room_audio_shm_set_io(room_audio_shm* region, int which, bool in_use) {
  if (region == nullptr) return;
  uint32_t& w = which == 0 ? region->mic_in_use : region->speaker_in_use;
  word(w).store(in_use ? 1u : 0u, std::memory_order_release);
}

bool room_audio_shm_io(const room_audio_shm* region, int which) {
  if (region == nullptr) return false;
  const uint32_t& w = which == 0 ? region->mic_in_use : region->speaker_in_use;
  return word(w).load(std::memory_order_acquire) != 0;
}

void room_audio_shm_set_source(room_audio_shm* region, uint32_t source) {
  if (region == nullptr) return;
  word(region->source).store(source, std::memory_order_release);
}

uint32_t room_audio_shm_source(const room_audio_shm* region) {
  if (region == nullptr) return 0;
  const uint32_t s = word(region->source).load(std::memory_order_acquire);
  return s < 3 ? s : 0;
}

size_t room_audio_ring_write(room_audio_ring* ring, const float* frames, size_t n) {
  if (ring == nullptr || frames == nullptr || n == 0) return 0;
  const uint64_t writeIndex = word(ring->write_index).load(std::memory_order_relaxed);  // ours alone
  const uint64_t readIndex = word(ring->read_index).load(std::memory_order_acquire);
  const uint64_t buffered = writeIndex - readIndex;
  const uint64_t room = buffered > kCapacity ? 0 : std::min<uint64_t>(n, kCapacity - buffered);
  if (room > 0) {
    copyIn(ring, writeIndex, frames, room);
    word(ring->write_index).store(writeIndex + room, std::memory_order_release);
  }
  if (room < n) word(ring->writer_dropped).fetch_add(n - room, std::memory_order_relaxed);
  return static_cast<size_t>(room);
}

size_t room_audio_ring_available(const room_audio_ring* ring) {
  if (ring == nullptr) return 0;
  const uint64_t writeIndex = word(ring->write_index).load(std::memory_order_acquire);
  const uint64_t readIndex = word(ring->read_index).load(std::memory_order_acquire);
  const uint64_t buffered = writeIndex - readIndex;
  return buffered > kCapacity ? 0 : static_cast<size_t>(buffered);
}

void room_audio_ring_drop_buffered(room_audio_ring* ring) {
  if (ring == nullptr) return;
  const uint64_t writeIndex = word(ring->write_index).load(std::memory_order_acquire);
  const uint64_t readIndex = word(ring->read_index).load(std::memory_order_relaxed);  // ours alone
  // Discarded frames are lost as skipped ones are: the statistics tell of both.
  if (writeIndex != readIndex) word(ring->reader_dropped).fetch_add(writeIndex - readIndex, std::memory_order_relaxed);
  word(ring->read_index).store(writeIndex, std::memory_order_release);
}

void room_audio_pacer_init(room_audio_pacer* pacer, uint32_t prime, uint32_t target, uint32_t high) {
  if (pacer == nullptr) return;
  pacer->high_frames = std::min<uint32_t>(high, ROOM_AUDIO_RING_CAPACITY);
  pacer->prime_frames = std::min(prime, pacer->high_frames);
  pacer->target_frames = std::min(target, pacer->high_frames);
  pacer->primed = false;
}

size_t room_audio_ring_read(room_audio_ring* ring, room_audio_pacer* pacer, float* out, size_t n) {
  if (out == nullptr || n == 0) return 0;
  if (ring == nullptr || pacer == nullptr) {
    std::fill(out, out + n, 0.0f);
    return 0;
  }
  const uint64_t writeIndex = word(ring->write_index).load(std::memory_order_acquire);
  uint64_t readIndex = word(ring->read_index).load(std::memory_order_relaxed);  // ours alone
  uint64_t avail = writeIndex - readIndex;
  if (avail > kCapacity) {
    word(ring->reader_dropped).fetch_add(avail, std::memory_order_relaxed);
    pacer->primed = false;
    word(ring->read_index).store(writeIndex, std::memory_order_release);
    std::fill(out, out + n, 0.0f);
    return 0;
  }
  if (!pacer->primed) {
    if (avail == 0 || avail < pacer->prime_frames) {
      std::fill(out, out + n, 0.0f);
      return 0;
    }
    pacer->primed = true;
  }
  if (avail > pacer->high_frames) {
    const uint64_t skip = avail - pacer->target_frames;
    word(ring->reader_dropped).fetch_add(skip, std::memory_order_relaxed);
    readIndex += skip;
    avail = pacer->target_frames;
  }
  const uint64_t k = std::min<uint64_t>(avail, n);
  copyOut(ring, readIndex, out, k);
  if (avail < n) {
    std::fill(out + k, out + n, 0.0f);
    word(ring->underruns).fetch_add(1, std::memory_order_relaxed);
    pacer->primed = false;
  }
  word(ring->read_index).store(readIndex + k, std::memory_order_release);
  return static_cast<size_t>(k);
}

room_audio_ring_stats room_audio_ring_get_stats(const room_audio_ring* ring) {
  room_audio_ring_stats s{};
  if (ring == nullptr) return s;
  s.written = word(ring->write_index).load(std::memory_order_relaxed);
  s.read = word(ring->read_index).load(std::memory_order_relaxed);
  s.underruns = word(ring->underruns).load(std::memory_order_relaxed);
  s.writer_dropped = word(ring->writer_dropped).load(std::memory_order_relaxed);
  s.reader_dropped = word(ring->reader_dropped).load(std::memory_order_relaxed);
  return s;
}

bool room_audio_is_team_id(const char* text) {
  if (text == nullptr) return false;
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (i >= 10) return false;
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return i == 10;
}

bool room_audio_requirement_for(const char* identifier, const char* team, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return false;
  out[0] = '\0';
  if (!room_audio_is_team_id(team) || identifier == nullptr) return false;
  const std::string_view id(identifier, strnlen(identifier, 129));
  if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), isIdentifierChar)) return false;
  constexpr std::string_view kPrefix = "anchor apple generic and certificate leaf[subject.OU] = \"";
  constexpr std::string_view kMiddle = "\" and identifier \"";
  const size_t total = kPrefix.size() + 10 + kMiddle.size() + id.size() + 1;
  if (total + 1 > out_size) return false;
  char* p = out;
  for (const std::string_view part : {kPrefix, std::string_view(team, 10), kMiddle, id, std::string_view("\"")}) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  *p = '\0';
  return true;
}

bool room_audio_team_of_self(char* out, size_t out_size) {
  return room_audio::copySigningTeam(room_audio::buildSigningTeam(), out, out_size);
}

bool room_audio_team_of_path(const char* path, char* out, size_t out_size) {
  (void)path;
  clearOut(out, out_size);
  return false;
}

}  // extern "C"
