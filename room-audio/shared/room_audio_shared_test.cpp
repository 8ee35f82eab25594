#include "room-audio/shared/room_audio_shared.h"
#include "room-audio/shared/signing_team.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Freer {
  void operator()(void* p) const { std::free(p); }
};

// A 64-byte aligned region in private memory.
class Region {
 public:
  explicit Region(size_t size = ROOM_AUDIO_SHM_SIZE + 64)
      : memory_(std::aligned_alloc(64, (size + 63) / 64 * 64)), size_(size) {}
  void* memory() const { return memory_.get(); }
  size_t size() const { return size_; }
  room_audio_shm* init() { return room_audio_shm_init(memory(), size_); }

 private:
  std::unique_ptr<void, Freer> memory_;
  size_t size_;
};

std::vector<float> frames(uint64_t from, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
  return v;
}

// One region with ring 1 and the Pontiq helper's pacer.
struct Rig {
  Rig() {
    region_ = mem_.init();
    ring_ = room_audio_shm_ring(region_, 1);
    room_audio_pacer_init(&pacer_, 1440, 1440, 4800);
  }
  // Buffers `n` frames numbered from the ring's current write index.
  void buffer(size_t n) {
    const auto f = frames(room_audio_ring_get_stats(ring_).written, n);
    ASSERT_EQ(room_audio_ring_write(ring_, f.data(), n), n);
  }
  size_t read(size_t n, std::vector<float>& out) {
    out.assign(n, -1.0f);
    return room_audio_ring_read(ring_, &pacer_, out.data(), n);
  }

  Region mem_;
  room_audio_shm* region_ = nullptr;
  room_audio_ring* ring_ = nullptr;
  room_audio_pacer pacer_{};
};

class RingTest : public ::testing::Test, protected Rig {};

TEST(RoomAudioRegion, InitAndAttach) {
  EXPECT_EQ(room_audio_shm_size(), 66240u);
  Region mem;
  room_audio_shm* r = mem.init();
  ASSERT_NE(r, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(mem.memory());
  EXPECT_EQ(std::memcmp(bytes, "QVRM", 4), 0);
  const uint8_t header[] = {1, 0, 0, 0, 0x00, 0x20, 0, 0, 0x80, 0xBB, 0, 0};  // 1, 8192, 48000 LE
  EXPECT_EQ(std::memcmp(bytes + 4, header, sizeof header), 0);
  EXPECT_EQ(room_audio_shm_attach(mem.memory(), 66240), r);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(room_audio_shm_ring(r, 0)) - bytes, 0xC0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(room_audio_shm_ring(r, 1)) - bytes, 0x81C0);
  EXPECT_EQ(room_audio_shm_ring(r, 2), nullptr);
  EXPECT_EQ(room_audio_shm_ring(r, -1), nullptr);
  EXPECT_EQ(room_audio_shm_ring(nullptr, 0), nullptr);

  // Refusals: too short, misaligned, foreign header values.
  EXPECT_EQ(room_audio_shm_attach(mem.memory(), 66239), nullptr);
  EXPECT_EQ(room_audio_shm_init(mem.memory(), 66239), nullptr);
  EXPECT_EQ(room_audio_shm_attach(nullptr, 66240), nullptr);
  Region big(66240 + 128);
  big.init();
  EXPECT_EQ(room_audio_shm_attach(static_cast<uint8_t*>(big.memory()) + 8, 66240), nullptr);
  EXPECT_EQ(room_audio_shm_init(static_cast<uint8_t*>(big.memory()) + 8, 66240), nullptr);
  struct Patch {
    size_t offset;
    uint32_t value;
  };
  for (const Patch p : {Patch{0x08, 4096}, Patch{0x04, 2}, Patch{0x0C, 44100}, Patch{0x00, 0x4E525651}}) {
    Region m;
    m.init();
    std::memcpy(static_cast<uint8_t*>(m.memory()) + p.offset, &p.value, 4);
    EXPECT_EQ(room_audio_shm_attach(m.memory(), m.size()), nullptr) << p.offset;
  }
}

TEST(RoomAudioRegion, ControlWords) {
  Region mem;
  room_audio_shm* r = mem.init();
  struct Alive {
    uint64_t beat, now;
    bool alive;
  };
  const Alive cases[] = {
      {0, 1'000'000'000, false},
      {1'000'000'000, 1'500'000'000, true},
      {1'000'000'000, 1'500'000'001, false},
      {1'400'000'000, 1'000'000'000, true},   // a beat 400 ms ahead of now
      {1'600'000'000, 1'000'000'000, false},  // 600 ms ahead
  };
  for (const auto& c : cases) {
    room_audio_shm_beat(r, c.beat);
    EXPECT_EQ(room_audio_shm_helper_alive(r, c.now), c.alive) << c.beat << " " << c.now;
  }
  EXPECT_FALSE(room_audio_shm_helper_alive(nullptr, 1));

  uint64_t stored = 0;
  room_audio_shm_beat(r, 0x0102030405060708);
  std::memcpy(&stored, static_cast<uint8_t*>(mem.memory()) + 0x40, 8);
  EXPECT_EQ(stored, 0x0102030405060708u);

  room_audio_shm_set_io(r, 0, true);
  EXPECT_TRUE(room_audio_shm_io(r, 0));
  EXPECT_FALSE(room_audio_shm_io(r, 1));
  room_audio_shm_set_io(r, 7, true);  // any other value: the speaker word
  EXPECT_TRUE(room_audio_shm_io(r, 1));
  uint32_t speakerWord = 0;
  std::memcpy(&speakerWord, static_cast<uint8_t*>(mem.memory()) + 0x84, 4);
  EXPECT_EQ(speakerWord, 1u);
  EXPECT_FALSE(room_audio_shm_io(nullptr, 0));

  for (const uint32_t s : {0u, 1u, 2u}) {
    room_audio_shm_set_source(r, s);
    EXPECT_EQ(room_audio_shm_source(r), s);
  }
  room_audio_shm_set_source(r, 3);
  EXPECT_EQ(room_audio_shm_source(r), 0u);
  room_audio_shm_set_source(r, 0xFFFFFFFF);
  EXPECT_EQ(room_audio_shm_source(r), 0u);
  EXPECT_EQ(room_audio_shm_source(nullptr), 0u);
  room_audio_shm_set_source(nullptr, 1);  // tolerated
}

TEST_F(RingTest, FreshPacerOnEmptyRingPlaysSilence) {
  std::vector<float> out;
  EXPECT_EQ(read(480, out), 0u);
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));
  EXPECT_EQ(room_audio_ring_get_stats(ring_).underruns, 0u);
}

TEST_F(RingTest, PrimesBeforePlaying) {
  std::vector<float> out;
  buffer(1439);
  EXPECT_EQ(read(480, out), 0u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(room_audio_ring_available(ring_), 1439u);
  buffer(1);
  EXPECT_EQ(read(480, out), 480u);
  EXPECT_EQ(out, frames(0, 480));
  EXPECT_EQ(room_audio_ring_available(ring_), 960u);
}

TEST_F(RingTest, BacklogAboveHighIsCutToTarget) {
  std::vector<float> out;
  buffer(5000);
  EXPECT_EQ(read(480, out), 480u);
  EXPECT_EQ(out, frames(3560, 480));
  EXPECT_EQ(room_audio_ring_get_stats(ring_).reader_dropped, 3560u);
  EXPECT_EQ(room_audio_ring_available(ring_), 960u);
}

TEST_F(RingTest, ShortfallCostsOneUnderrunAndRepriming) {
  std::vector<float> out;
  buffer(1440);
  ASSERT_EQ(read(1340, out), 1340u);
  EXPECT_EQ(read(480, out), 100u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 100), frames(1340, 100));
  EXPECT_EQ(std::vector<float>(out.begin() + 100, out.end()), std::vector<float>(380, 0.0f));
  EXPECT_EQ(room_audio_ring_get_stats(ring_).underruns, 1u);
  EXPECT_FALSE(pacer_.primed);
  buffer(480);
  EXPECT_EQ(read(480, out), 0u);  // priming again
}

TEST_F(RingTest, FullRingDropsTheExcess) {
  struct Case {
    size_t buffered, offered, stored;
  };
  for (const Case c : {Case{8192, 480, 0}, Case{8000, 480, 192}, Case{0, 9000, 8192}}) {
    Rig fresh;
    fresh.buffer(c.buffered);
    const auto f = frames(c.buffered, c.offered);
    EXPECT_EQ(room_audio_ring_write(fresh.ring_, f.data(), c.offered), c.stored);
    EXPECT_EQ(room_audio_ring_get_stats(fresh.ring_).writer_dropped, c.offered - c.stored);
    EXPECT_EQ(room_audio_ring_available(fresh.ring_), c.buffered + c.stored);
  }
}

TEST_F(RingTest, InconsistentIndicesResynchronise) {
  const uint64_t ahead = 9000;
  std::memcpy(&ring_->write_index, &ahead, 8);
  const auto f = frames(0, 480);
  EXPECT_EQ(room_audio_ring_write(ring_, f.data(), 480), 0u);
  EXPECT_EQ(room_audio_ring_get_stats(ring_).writer_dropped, 480u);
  EXPECT_EQ(room_audio_ring_available(ring_), 0u);
  std::vector<float> out;
  EXPECT_EQ(read(480, out), 0u);
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));
  const auto stats = room_audio_ring_get_stats(ring_);
  EXPECT_EQ(stats.reader_dropped, 9000u);
  EXPECT_EQ(stats.read, 9000u);
  EXPECT_EQ(room_audio_ring_write(ring_, f.data(), 480), 480u);  // usable again
}

TEST_F(RingTest, WrapsPastTheLastSlotInOrder) {
  std::vector<float> out;
  room_audio_pacer_init(&pacer_, 1, 8192, 8192);
  buffer(8000);
  ASSERT_EQ(read(8000, out), 8000u);
  buffer(1000);  // slots 8000..8191, then 0..807
  ASSERT_EQ(read(1000, out), 1000u);
  EXPECT_EQ(out, frames(8000, 1000));
  EXPECT_EQ(std::memcmp(&ring_->samples[0], frames(8192, 1).data(), 4), 0);
}

TEST_F(RingTest, DropBufferedAndNulls) {
  buffer(3000);
  room_audio_ring_drop_buffered(ring_);
  EXPECT_EQ(room_audio_ring_available(ring_), 0u);
  EXPECT_EQ(room_audio_ring_get_stats(ring_).read, 3000u);
  EXPECT_EQ(room_audio_ring_get_stats(ring_).reader_dropped, 3000u) << "what is discarded is told as dropped";
  room_audio_ring_drop_buffered(ring_);
  EXPECT_EQ(room_audio_ring_get_stats(ring_).reader_dropped, 3000u);

  std::vector<float> out(4, 5.0f);
  EXPECT_EQ(room_audio_ring_read(nullptr, &pacer_, out.data(), 4), 0u);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
  out.assign(4, 5.0f);
  EXPECT_EQ(room_audio_ring_read(ring_, nullptr, out.data(), 4), 0u);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
  EXPECT_EQ(room_audio_ring_read(ring_, &pacer_, nullptr, 4), 0u);
  EXPECT_EQ(room_audio_ring_write(nullptr, out.data(), 4), 0u);
  EXPECT_EQ(room_audio_ring_write(ring_, nullptr, 4), 0u);
  EXPECT_EQ(room_audio_ring_write(ring_, out.data(), 0), 0u);
  EXPECT_EQ(room_audio_ring_get_stats(ring_).writer_dropped, 0u);
  EXPECT_EQ(room_audio_ring_available(nullptr), 0u);
  room_audio_ring_drop_buffered(nullptr);
  const auto s = room_audio_ring_get_stats(nullptr);
  EXPECT_EQ(s.written + s.read + s.underruns + s.writer_dropped + s.reader_dropped, 0u);
}

TEST(RoomAudioPacer, Init) {
  struct Case {
    uint32_t prime, target, high, ePrime, eTarget, eHigh;
  };
  const Case cases[] = {
      {10000, 10000, 10000, 8192, 8192, 8192},
      {5000, 1440, 4800, 4800, 1440, 4800},
      {1440, 1440, 4800, 1440, 1440, 4800},
  };
  for (const auto& c : cases) {
    room_audio_pacer p{};
    p.primed = true;
    room_audio_pacer_init(&p, c.prime, c.target, c.high);
    EXPECT_EQ(p.prime_frames, c.ePrime);
    EXPECT_EQ(p.target_frames, c.eTarget);
    EXPECT_EQ(p.high_frames, c.eHigh);
    EXPECT_FALSE(p.primed);
  }
  room_audio_pacer_init(nullptr, 1, 1, 1);
}

TEST(RoomAudioSigning, TeamIds) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"ABCDE12345", true},  {"0123456789", true},  {"ABCDE1234", false}, {"ABCDE123456", false},
      {"ABCDe12345", false}, {"ABCDE-2345", false}, {"", false},          {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(room_audio_is_team_id(c.text), c.ok) << (c.text ? c.text : "NULL");
}

TEST(RoomAudioSigning, RequirementText) {
  const std::string expected =
      "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
      "\"com.talvane.desktop.room-audio\"";
  std::vector<char> out(expected.size() + 1, 'x');
  ASSERT_TRUE(room_audio_requirement_for("com.talvane.desktop.room-audio", "ABCDE12345", out.data(), out.size()));
  EXPECT_EQ(std::string(out.data()), expected);

  // One byte too small: nothing is written.
  std::vector<char> small(expected.size(), 'x');
  EXPECT_FALSE(room_audio_requirement_for("com.talvane.desktop.room-audio", "ABCDE12345", small.data(), small.size()));
  EXPECT_EQ(small[0], '\0');

  char buf[512];
  const std::string longId(129, 'a');
  const std::string maxId(128, 'a');
  struct Case {
    const char* identifier;
    const char* team;
    bool ok;
  };
  const Case cases[] = {
      {"com.example app", "ABCDE12345", false}, {"com_example", "ABCDE12345", false},
      {longId.c_str(), "ABCDE12345", false},    {maxId.c_str(), "ABCDE12345", true},
      {"com.example", "abcde12345", false},     {"", "ABCDE12345", false},
      {nullptr, "ABCDE12345", false},           {"com.example", nullptr, false},
  };
  for (const auto& c : cases) {
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(room_audio_requirement_for(c.identifier, c.team, buf, sizeof buf), c.ok);
    if (!c.ok) {
      EXPECT_EQ(buf[0], '\0');
    }
  }
  EXPECT_FALSE(room_audio_requirement_for("a", "ABCDE12345", nullptr, 10));
  buf[0] = 'x';
  EXPECT_FALSE(room_audio_requirement_for("a", "ABCDE12345", buf, 0));
  EXPECT_EQ(buf[0], 'x');
}

TEST(RoomAudioSigning, OwnTeamIsTheBuildSetting) {
  char team[11] = "xxxxxxxxxx";
  const bool set = !room_audio::buildSigningTeam().empty();
  EXPECT_EQ(room_audio_team_of_self(team, sizeof team), set);
  EXPECT_EQ(std::string_view(team), room_audio::buildSigningTeam());
  EXPECT_FALSE(room_audio_team_of_path("/bin/sh", team, sizeof team));
  EXPECT_EQ(team[0], '\0');
  EXPECT_FALSE(room_audio_team_of_path(nullptr, nullptr, 0));

  struct Case {
    std::string_view configured;
    size_t outSize;
    bool ok;
  };
  const Case cases[] = {
      {"ABCDE12345", 11, true},
      {"ABCDE12345", 10, false},
      {"", 11, false},
      {"abcde12345", 11, false},
      {"ABCDE1234", 11, false},
      {"ABCDE123456", 11, false},
      {std::string_view("ABCDE\0"
                        "2345",
                        10),
       11, false},
  };
  for (const auto& c : cases) {
    char out[16] = "xxxxxxxxxxxxxxx";
    EXPECT_EQ(room_audio::copySigningTeam(c.configured, out, c.outSize), c.ok) << c.configured;
    EXPECT_EQ(std::string_view(out), c.ok ? c.configured : "");
  }
  EXPECT_FALSE(room_audio::copySigningTeam("ABCDE12345", nullptr, 11));
}

TEST(RoomAudioClock, Monotonic) {
  const uint64_t a = room_audio_now_ns();
  const uint64_t b = room_audio_now_ns();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
}

}  // namespace
