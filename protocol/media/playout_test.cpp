#include "protocol/media/playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include "protocol/media/testing/speech.h"

namespace talpontiq::media::playout {
namespace {

using Bytes = std::vector<uint8_t>;
using P = PullOutcome;
constexpr uint64_t kBase = uint64_t{1} << 32;  // the first accepted packet's extended timestamp is 2^32 + ts

// Packets of a long speech-like stream, a loud tone and digital silence, encoded once.
struct Packets {
  std::vector<Bytes> speech, loud, silence;
  Packets() {
    auto enc = opus::Encoder::create();
    const auto audio = testing::speech(kFrame * 200);
    for (size_t f = 0; f < 200; ++f) {
      speech.push_back(*enc->encode_vec(std::span(audio).subspan(f * kFrame, kFrame)));
    }
    auto tone_enc = opus::Encoder::create();
    for (size_t f = 0; f < 40; ++f) {
      loud.push_back(*tone_enc->encode_vec(testing::tone(kFrame, 440.0, 16000.0, f * kFrame)));
    }
    auto quiet_enc = opus::Encoder::create();
    for (size_t f = 0; f < 40; ++f) silence.push_back(*quiet_enc->encode_silence_vec());
  }
};

const Packets& packets() {
  static const Packets p;
  return p;
}

struct Harness {
  Playout p = std::move(*Playout::create());
  std::array<int16_t, kFrame> out{};
  uint64_t now = 1000;

  PushOutcome push(uint32_t ts, const Bytes& payload) { return p.push(ts, payload, now); }
  P pull() {
    out.fill(0x5555);  // every pull must write the whole buffer
    const P r = p.pull(out, now);
    now += 20;
    return r;
  }
  bool all_zero() const {
    return std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; });
  }
};

std::string name(P o) {
  switch (o) {
    case P::Played:
      return "Played";
    case P::Recovered:
      return "Recovered";
    case P::Concealed:
      return "Concealed";
    case P::Silence:
      return "Silence";
  }
  return "?";
}

TEST(Playout, PullBeforeAnyPushIsSilence) {
  Harness h;
  EXPECT_EQ(h.pull(), P::Silence);
  EXPECT_TRUE(h.all_zero());
  EXPECT_EQ(h.p.counters().silent, 1u);
  EXPECT_FALSE(h.p.playing());
}

TEST(Playout, StartsOnceTargetIsQueuedAndPlaysOldestFirst) {
  const auto& pk = packets();
  Harness h;
  ASSERT_EQ(h.push(5000, pk.speech[0]), PushOutcome::Accepted);
  EXPECT_EQ(h.pull(), P::Silence);  // 20 ms queued, target 40
  EXPECT_TRUE(h.all_zero());
  ASSERT_EQ(h.push(5960, pk.speech[1]), PushOutcome::Accepted);

  auto shadow = opus::Decoder::create();
  std::array<int16_t, kFrame> want{};
  ASSERT_EQ(h.pull(), P::Played);
  ASSERT_EQ(shadow->decode(pk.speech[0], want), kFrame);
  EXPECT_EQ(h.out, want);
  EXPECT_TRUE(h.p.playing());
  EXPECT_EQ(h.p.next(), kBase + 5000 + kFrame);

  ASSERT_EQ(h.pull(), P::Played);
  ASSERT_EQ(shadow->decode(pk.speech[1], want), kFrame);
  EXPECT_EQ(h.out, want);
  EXPECT_EQ(h.p.counters().played, 2u);
  EXPECT_EQ(h.p.counters().silent, 1u);
}

TEST(Playout, PushRefusals) {
  const auto& pk = packets();
  Harness h;
  EXPECT_EQ(h.push(0, Bytes(1001, 0x78)), PushOutcome::TooLarge);
  EXPECT_EQ(h.p.queued(), 0u);
  EXPECT_EQ(h.push(0, Bytes(1000, 0x78)), PushOutcome::Accepted);
  EXPECT_EQ(h.push(0, pk.speech[0]), PushOutcome::Duplicate);
  for (uint32_t i = 1; i < kMaxQueued; ++i) {
    ASSERT_EQ(h.push(i * 960, pk.speech[i]), PushOutcome::Accepted) << i;
  }
  EXPECT_EQ(h.push(kMaxQueued * 960, pk.speech[kMaxQueued]), PushOutcome::Full);
  EXPECT_EQ(h.push(960, pk.speech[1]), PushOutcome::Duplicate);
  EXPECT_EQ(h.p.queued(), kMaxQueued);
  EXPECT_EQ(h.p.counters().duplicates, 2u);
  EXPECT_EQ(h.p.counters().late, 0u);
}

TEST(Playout, LateOnlyMoreThanHalfAFrameBehindNext) {
  const auto& pk = packets();
  Harness h;
  const uint32_t t0 = 100000;
  h.push(t0, pk.speech[0]);
  h.push(t0 + 960, pk.speech[1]);
  ASSERT_EQ(h.pull(), P::Played);
  ASSERT_EQ(h.p.next(), kBase + t0 + 960);
  EXPECT_EQ(h.push(t0 + 479, pk.speech[2]), PushOutcome::Late);
  EXPECT_EQ(h.push(t0, pk.speech[0]), PushOutcome::Late);  // a replay of what was played
  EXPECT_EQ(h.p.counters().late, 2u);
  EXPECT_EQ(h.push(t0 + 480, pk.speech[2]), PushOutcome::Accepted);
  // It is the smallest within half a frame of next, so it plays next.
  ASSERT_EQ(h.pull(), P::Played);
  EXPECT_EQ(h.p.next(), kBase + t0 + 480 + 960);
}

TEST(Playout, TimestampsUnwrapAcrossTheWrap) {
  const auto& pk = packets();
  Harness h;
  h.push(0xffffffffu - 959, pk.speech[0]);
  h.push(0, pk.speech[1]);
  h.push(960, pk.speech[2]);
  ASSERT_EQ(h.pull(), P::Played);
  EXPECT_EQ(h.p.next(), kBase + 0xffffffffu - 959 + 960);
  ASSERT_EQ(h.pull(), P::Played);
  ASSERT_EQ(h.pull(), P::Played);
  EXPECT_EQ(h.p.next(), kBase + 0xffffffffu - 959 + 3 * 960);
  EXPECT_EQ(h.p.counters().late, 0u);
  // An older packet after the wrap still lands before the newest.
  EXPECT_EQ(h.push(0xffffffffu - 959, pk.speech[0]), PushOutcome::Late);
}

TEST(Playout, PlayPositionFollowsThePacketsOwnTimestamp) {
  const auto& pk = packets();
  for (const int32_t off : {-480, -1, 1, 480}) {
    Harness h;
    const uint32_t t0 = 960 * 10;
    h.push(t0, pk.speech[0]);
    h.push(t0 + 960, pk.speech[1]);
    ASSERT_EQ(h.pull(), P::Played);
    ASSERT_EQ(h.pull(), P::Played);
    const uint32_t ts = static_cast<uint32_t>(static_cast<int64_t>(t0) + 1920 + off);
    ASSERT_EQ(h.push(ts, pk.speech[2]), PushOutcome::Accepted);
    EXPECT_EQ(h.pull(), P::Played) << off;
    EXPECT_EQ(h.p.next(), kBase + ts + 960) << off;
  }
  // 481 off is out of reach: the frame is rebuilt from it as the packet after.
  Harness h;
  h.push(0, pk.speech[0]);
  h.push(960, pk.speech[1]);
  h.pull();
  h.pull();
  h.push(1920 + 481, pk.speech[2]);
  EXPECT_NE(h.pull(), P::Played);
}

TEST(Playout, MissingFrameIsRebuiltFromTheNextPacketsFec) {
  const auto& pk = packets();
  // Frames whose following packet has its LBRR flag set, and one without.
  size_t with = 0, without = 0;
  for (size_t f = 5; f + 1 < pk.speech.size(); ++f) {
    if (!with && opus::carries_fec(pk.speech[f + 1])) with = f;
    if (!without && !opus::carries_fec(pk.speech[f + 1])) without = f;
  }
  ASSERT_TRUE(with && without);

  for (const size_t lost : {with, without}) {
    Harness h;
    auto reference = opus::Decoder::create();
    std::array<int16_t, kFrame> ref{};
    const uint32_t t = static_cast<uint32_t>(lost) * 960;
    // The shadow decoder has seen the same history as the buffer's before the loss.
    for (size_t f = lost - 2; f < lost; ++f) ASSERT_EQ(reference->decode(pk.speech[f], ref), kFrame);
    ASSERT_EQ(reference->decode(pk.speech[lost], ref), kFrame);

    h.push(t - 1920, pk.speech[lost - 2]);
    h.push(t - 960, pk.speech[lost - 1]);
    h.push(t + 960, pk.speech[lost + 1]);  // frame `lost` never arrives
    ASSERT_EQ(h.pull(), P::Played);
    ASSERT_EQ(h.pull(), P::Played);
    const P got = h.pull();
    if (lost == with) {
      EXPECT_EQ(got, P::Recovered);
      EXPECT_GT(testing::snr_db(ref, h.out), 12.0);
      EXPECT_EQ(h.p.counters().recovered, 1u);
    } else {
      EXPECT_EQ(got, P::Concealed);
      EXPECT_EQ(h.p.counters().concealed, 1u);
    }
    EXPECT_EQ(h.p.queued(), 1u);  // the packet used for FEC stays for its own turn
    EXPECT_EQ(h.pull(), P::Played);
    EXPECT_EQ(h.p.counters().played, 3u);
  }
}

TEST(Playout, BadPayloadsAreLostFrames) {
  const auto& pk = packets();
  Harness h;
  h.push(0, pk.speech[0]);
  h.push(960, Bytes{});             // empty: never decoded
  h.push(1920, Bytes{0x03, 0x00});  // refused by the decoder
  h.push(2880, pk.speech[3]);
  EXPECT_EQ(h.pull(), P::Played);
  EXPECT_EQ(h.pull(), P::Concealed);
  EXPECT_EQ(h.pull(), P::Concealed);
  EXPECT_EQ(h.pull(), P::Played);
  EXPECT_EQ(h.p.counters().concealed, 2u);
  EXPECT_EQ(h.p.next(), kBase + 4 * 960);
}

TEST(Playout, RebuffersAfterThreeConcealedFramesAndRaisesTarget) {
  const auto& pk = packets();
  Harness h;
  uint32_t ts = 0;
  size_t f = 0;
  const uint32_t want_targets[] = {60, 80, 100, 120, 120, 120};
  for (size_t round = 0; round < std::size(want_targets); ++round) {
    const uint32_t needed = h.p.target_ms() / 20;
    for (uint32_t i = 0; i < needed; ++i, ts += 960) h.push(ts, pk.speech[f++ % pk.speech.size()]);
    for (uint32_t i = 0; i < needed; ++i) ASSERT_EQ(h.pull(), P::Played) << round << " " << i;
    // Nothing more arrives: three frames are concealed, the fourth pull rebuffers.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(h.pull(), P::Concealed) << round;
    ASSERT_EQ(h.pull(), P::Silence) << round;
    EXPECT_TRUE(h.all_zero());
    EXPECT_FALSE(h.p.playing());
    EXPECT_EQ(h.p.counters().rebuffers, round + 1);
    EXPECT_EQ(h.p.target_ms(), want_targets[round]);
    ts += 4 * 960;
  }
}

TEST(Playout, TargetShrinksAfterAMinuteOfPlaying) {
  const auto& pk = packets();
  Harness h;
  uint32_t ts = 0;
  size_t f = 0;
  auto next_packet = [&] { return pk.speech[f++ % pk.speech.size()]; };
  // One rebuffer to raise the target to 60.
  h.push(ts, next_packet());
  h.push(ts += 960, next_packet());
  h.pull();
  h.pull();
  for (int i = 0; i < 4; ++i) h.pull();
  ASSERT_EQ(h.p.target_ms(), 60u);
  ts += 5 * 960;

  // Refill three frames, then one packet in and one frame out every 20 ms.
  for (int i = 0; i < 3; ++i, ts += 960) h.push(ts, next_packet());
  const uint64_t started = h.now;
  ASSERT_EQ(h.pull(), P::Played);
  while (h.now < started + kShrinkPeriodMs) {
    h.push(ts, next_packet());
    ts += 960;
    ASSERT_EQ(h.pull(), P::Played);
    if (h.now <= started + kShrinkPeriodMs) {
      ASSERT_EQ(h.p.target_ms(), 60u) << h.now - started;
    }
  }
  h.push(ts, next_packet());
  ts += 960;
  ASSERT_EQ(h.pull(), P::Played);
  EXPECT_EQ(h.p.target_ms(), 40u);
  // Another minute: it stays at the floor.
  for (int i = 0; i < 3100; ++i, ts += 960) {
    h.push(ts, next_packet());
    ASSERT_EQ(h.pull(), P::Played);
  }
  EXPECT_EQ(h.p.target_ms(), 40u);
  EXPECT_EQ(h.p.counters().skipped, 0u);
}

TEST(Playout, FillingKeepsOnlyTheNewestFrames) {
  const auto& pk = packets();
  Harness h;
  for (uint32_t i = 0; i < 6; ++i) h.push(i * 960, pk.loud[i]);
  ASSERT_EQ(h.pull(), P::Played);
  // With target 40 the newest four (newest - 2880 .. newest) are kept.
  EXPECT_EQ(h.p.counters().late, 2u);
  EXPECT_EQ(h.p.next(), kBase + 2 * 960 + 960);
  EXPECT_EQ(h.p.counters().skipped, 0u);  // excess 40 ms of loud audio: no skip
}

std::vector<uint64_t> skips_while_draining(const std::vector<Bytes>& stream) {
  Harness h;
  h.push(0, stream[0]);
  h.push(960, stream[1]);
  EXPECT_EQ(h.pull(), P::Played);
  // A burst arrives: nine frames queued at once.
  for (uint32_t i = 2; i < 10; ++i) h.push(i * 960, stream[i]);
  std::vector<uint64_t> skipped;
  while (h.p.queued() > 0) {
    EXPECT_EQ(h.pull(), P::Played);
    skipped.push_back(h.p.counters().skipped);
  }
  return skipped;
}

TEST(Playout, CatchUpSkipsWhileExcessIsLarge) {
  const auto& pk = packets();
  // Loud: queued 9 (excess 140) skip, 7 (100) skip, 5 (60) no, 4 (40) no, ...
  EXPECT_EQ(skips_while_draining(pk.loud), (std::vector<uint64_t>{1, 2, 2, 2, 2, 2, 2}));
  // Quiet: excess of 60 ms skips too; 20 ms never does.
  EXPECT_EQ(skips_while_draining(pk.silence), (std::vector<uint64_t>{1, 2, 3, 3, 3, 3}));
}

TEST(Playout, TimelineWithJitterReorderAndLoss) {
  // 4 s of speech through a scripted network: jitter, reordered packets, a dropped packet with FEC
  // behind it, a duplicate, and late stragglers. Every pull gives a full frame.
  const auto& pk = packets();
  Harness h;
  struct Arrival {
    uint64_t at_ms;
    uint32_t frame;
  };
  std::vector<Arrival> arrivals;
  for (uint32_t fr = 0; fr < 200; ++fr) {
    if (fr == 50) continue;                       // lost
    uint64_t at = 1000 + fr * 20 + (fr % 3) * 7;  // up to 14 ms of jitter
    if (fr == 30 || fr == 60) at += 33;           // overtaken by the next packet, still in time
    if (fr == 80) at += 45;                       // arrives after its turn: rebuilt, then late
    if (fr == 120) at += 200;                     // hopelessly late
    arrivals.push_back({at, fr});
    if (fr == 90) arrivals.push_back({at + 5, fr});  // duplicated
  }
  std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  const auto position = [&](uint32_t fr) {
    return std::find_if(arrivals.begin(), arrivals.end(), [&](const Arrival& a) { return a.frame == fr; });
  };
  ASSERT_LT(position(31), position(30));
  ASSERT_LT(position(61), position(60));

  std::map<P, int> outcomes;
  size_t next_arrival = 0;
  // Two pulls of silence while filling, then one pull per frame.
  for (uint64_t t = 1000; t < 1040 + 200 * 20; t += 20) {
    h.now = t;
    while (next_arrival < arrivals.size() && arrivals[next_arrival].at_ms <= t) {
      const auto& a = arrivals[next_arrival++];
      h.p.push(a.frame * 960, pk.speech[a.frame], a.at_ms);
    }
    ++outcomes[h.pull()];
  }
  const auto& c = h.p.counters();
  EXPECT_EQ(c.duplicates, 1u);               // frame 90
  EXPECT_EQ(c.late, 2u);                     // frames 80 and 120
  EXPECT_EQ(c.recovered + c.concealed, 3u);  // frames 50, 80 and 120
  EXPECT_GE(c.recovered, 1u);
  EXPECT_EQ(c.played, 197u);
  EXPECT_EQ(c.skipped, 0u);
  EXPECT_EQ(c.silent, 2u);
  EXPECT_EQ(c.rebuffers, 0u);
  EXPECT_EQ(h.p.target_ms(), 40u);
  EXPECT_EQ(outcomes[P::Played], 197) << name(P::Played);
}

TEST(Limiter, HoldsPeaksAndReleasesSlowly) {
  Limiter l;
  std::vector<int16_t> s{32767};
  l.process(s);
  EXPECT_EQ(s[0], 29204);
  EXPECT_EQ(l.gain(), 1913913344u / 32767u);
  s = {1000};
  l.process(s);
  EXPECT_EQ(s[0], 891);
  EXPECT_EQ(l.gain(), 1913913344u / 32767u + 3);

  Limiter fresh;
  s = {-32768, 29204, -29204, 100};
  fresh.process(s);
  EXPECT_EQ(s[0], -29204);
  EXPECT_LE(std::abs(s[1]), 29204);

  // Unity gain leaves audio under the ceiling untouched.
  Limiter unity;
  std::vector<int16_t> quiet{0, 1, -1, 29204, -29204, 12345};
  const auto before = quiet;
  unity.process(quiet);
  EXPECT_EQ(quiet, before);
  EXPECT_EQ(unity.gain(), Limiter::kUnity);

  // Release: from the lowest gain back to unity in 21,846 samples at most.
  Limiter rel;
  std::vector<int16_t> peak{-32768};
  rel.process(peak);
  std::vector<int16_t> zeros(21846, 0);
  rel.process(zeros);
  EXPECT_EQ(rel.gain(), Limiter::kUnity);

  // Nothing ever exceeds the ceiling, across calls.
  Limiter loud;
  auto tone = testing::tone(4800, 300.0, 32767.0);
  for (size_t i = 0; i < tone.size(); i += 480) loud.process(std::span(tone).subspan(i, 480));
  for (const int16_t v : tone) ASSERT_LE(std::abs(int32_t{v}), 29204);
}

}  // namespace
}  // namespace talpontiq::media::playout
