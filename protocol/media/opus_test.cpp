#include "protocol/media/opus.h"

#include <gtest/gtest.h>

#include <sstream>

#include <opus/opus.h>

#include "protocol/media/testing/speech.h"

namespace talpontiq::media::opus {
namespace {

using testing::snr_db;
using testing::speech;

constexpr size_t kFrames = 50;

Encoder make_encoder() {
  auto e = Encoder::create();
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

Decoder make_decoder() {
  auto d = Decoder::create();
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// One second of speech-like audio and its packets.
struct Stream {
  std::vector<int16_t> audio = speech(kFrameSamples * kFrames);
  std::vector<std::vector<uint8_t>> packets;

  Stream() {
    Encoder enc = make_encoder();
    for (size_t f = 0; f < kFrames; ++f) {
      auto p = enc.encode_vec(frame(f));
      EXPECT_TRUE(p.has_value());
      packets.push_back(std::move(*p));
    }
  }
  std::span<const int16_t> frame(size_t f) const { return std::span(audio).subspan(f * kFrameSamples, kFrameSamples); }
};

const Stream& stream() {
  static const Stream s;
  return s;
}

TEST(OpusError, Texts) {
  const std::pair<Error, std::string> cases[] = {
      {{Error::FrameSize{960, 959}}, "expected 960 samples (one 20 ms frame at 48 kHz), got 959"},
      {{Error::OutputTooSmall{1275, 1276}}, "the output buffer holds 1275 bytes, but the encoder needs 1276"},
      {{Error::EmptyPacket{}}, "an opus packet is never empty"},
      {{Error::PacketTooLarge{1277}}, "opus packet of 1277 bytes is over the 1276 a 20 ms frame can take"},
      {{Error::Libopus{"opus_decode", -4}}, "libopus opus_decode failed: corrupted stream (code -4)"},
      {{Error::Libopus{"opus_decode", -9}}, "libopus opus_decode failed: unknown error (code -9)"},
      {{Error::Libopus{"opus_encoder_init", -1}}, "libopus opus_encoder_init failed: invalid argument (code -1)"},
      {{Error::Libopus{"opus_encode", 0}}, "libopus opus_encode failed: unknown error (code 0)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(describe(e), text);

  const std::pair<int32_t, std::string_view> meanings[] = {
      {-1, "invalid argument"},         {-2, "buffer too small"},        {-3, "internal error"},
      {-4, "corrupted stream"},         {-5, "request not implemented"}, {-6, "invalid state"},
      {-7, "memory allocation failed"}, {-8, "unknown error"},           {1, "unknown error"},
  };
  for (const auto& [code, meaning] : meanings) EXPECT_EQ(code_meaning(code), meaning);
}

TEST(OpusEncoder, CreatesWithLookahead) {
  Encoder e = make_encoder();
  EXPECT_GT(e.lookahead(), 0u);
  EXPECT_FALSE(e.sound());
  std::ostringstream os;
  os << e << " " << make_decoder();
  EXPECT_EQ(os.str(), "Encoder Decoder");
}

TEST(OpusEncoder, ChecksLengthsBeforeEncoding) {
  Encoder e = make_encoder();
  std::vector<uint8_t> out(kMaxPacket);
  const auto loud = speech(961, 4800);

  for (const size_t n : {size_t{0}, size_t{959}, size_t{961}}) {
    const auto pcm = std::span(loud).first(n);
    EXPECT_EQ(e.encode(pcm, out).error(), (Error{Error::FrameSize{960, n}}));
    EXPECT_EQ(e.encode_vec(pcm).error(), (Error{Error::FrameSize{960, n}}));
  }
  std::vector<uint8_t> small(1275);
  EXPECT_EQ(e.encode(std::span(loud).first(960), small).error(), (Error{Error::OutputTooSmall{1275, 1276}}));
  EXPECT_EQ(e.encode_silence(small).error(), (Error{Error::OutputTooSmall{1275, 1276}}));
  // Refused calls leave the encoder as it was: no sound was taken in.
  EXPECT_FALSE(e.sound());

  std::vector<uint8_t> big(4000, 0xee);
  const auto n = e.encode(std::span(loud).first(960), big);
  ASSERT_TRUE(n.has_value());
  EXPECT_GT(*n, 0u);
  EXPECT_LE(*n, kMaxPacket);
  EXPECT_EQ(big[kMaxPacket], 0xee);  // opus was told 1276 even though the buffer is longer
  EXPECT_TRUE(e.sound());
}

TEST(OpusEncoder, SilenceRuleResetsOnceAtFirstZeroFrameAfterSound) {
  const auto loud = speech(960, 9600);
  const std::vector<int16_t> zero(960, 0);
  struct Step {
    bool sound;
    bool want_sound_after;
    uint64_t want_resets;
  };
  // sound, zero, zero, sound: exactly one reset, at the first zero frame.
  Encoder e = make_encoder();
  const Step steps[] = {{true, true, 0}, {false, false, 1}, {false, false, 1}, {true, true, 1}};
  for (const auto& s : steps) {
    ASSERT_TRUE(e.encode_vec(s.sound ? std::span<const int16_t>(loud) : zero).has_value());
    EXPECT_EQ(e.sound(), s.want_sound_after);
    EXPECT_EQ(e.silence_resets(), s.want_resets);
  }

  // A first frame that is all zero: no reset.
  Encoder fresh = make_encoder();
  ASSERT_TRUE(fresh.encode_vec(zero).has_value());
  EXPECT_EQ(fresh.silence_resets(), 0u);

  // encode_silence follows the same rule.
  Encoder s = make_encoder();
  std::vector<uint8_t> out(kMaxPacket);
  ASSERT_TRUE(s.encode(loud, out).has_value());
  ASSERT_TRUE(s.encode_silence(out).has_value());
  EXPECT_EQ(s.silence_resets(), 1u);
  ASSERT_TRUE(s.encode_silence_vec().has_value());
  EXPECT_EQ(s.silence_resets(), 1u);
  EXPECT_FALSE(s.sound());
}

TEST(OpusEncoder, ResetGivesFreshEncoderOutput) {
  // After a reset the encoder produces exactly what a new encoder would.
  const auto& st = stream();
  Encoder used = make_encoder();
  for (size_t f = 0; f < 5; ++f) ASSERT_TRUE(used.encode_vec(st.frame(f)).has_value());
  ASSERT_TRUE(used.reset().has_value());
  EXPECT_FALSE(used.sound());
  Encoder fresh = make_encoder();
  for (size_t f = 10; f < 15; ++f) EXPECT_EQ(used.encode_vec(st.frame(f)), fresh.encode_vec(st.frame(f)));
}

TEST(OpusDecoder, ChecksLengthsBeforeDecoding) {
  Decoder d = make_decoder();
  const auto& packet = stream().packets[1];
  std::vector<int16_t> out960(960), out480(480), out1920(1920), out10000(10000);
  const std::vector<uint8_t> empty, huge(1277, 0x78);

  EXPECT_EQ(d.decode(empty, out960).error(), (Error{Error::EmptyPacket{}}));
  EXPECT_EQ(d.decode(huge, out960).error(), (Error{Error::PacketTooLarge{1277}}));
  EXPECT_EQ(d.decode(packet, out480).error(), (Error{Error::FrameSize{960, 480}}));
  EXPECT_EQ(d.decode_fec(empty, out960).error(), (Error{Error::EmptyPacket{}}));
  EXPECT_EQ(d.decode_fec(huge, out960).error(), (Error{Error::PacketTooLarge{1277}}));
  EXPECT_EQ(d.decode_fec(packet, out1920).error(), (Error{Error::FrameSize{960, 1920}}));
  EXPECT_EQ(d.decode_fec(packet, out480).error(), (Error{Error::FrameSize{960, 480}}));
  EXPECT_EQ(d.conceal(out1920).error(), (Error{Error::FrameSize{960, 1920}}));

  // A larger buffer is fine for decode: the packet's one frame is written.
  EXPECT_EQ(d.decode(packet, out10000), 960u);
  EXPECT_EQ(d.decode(packet, out1920), 960u);
}

TEST(OpusDecoder, LongPacketFillsAtMost5760Samples) {
  // Six 20 ms frames joined into one 120 ms packet: the longest a decode call asks for.
  const auto& st = stream();
  OpusRepacketizer* rp = opus_repacketizer_create();
  ASSERT_NE(rp, nullptr);
  for (size_t f = 10; f < 16; ++f) {
    ASSERT_EQ(opus_repacketizer_cat(rp, st.packets[f].data(), static_cast<opus_int32>(st.packets[f].size())), OPUS_OK);
  }
  std::vector<uint8_t> joined(6 * kMaxPacket);
  const opus_int32 n = opus_repacketizer_out(rp, joined.data(), static_cast<opus_int32>(joined.size()));
  opus_repacketizer_destroy(rp);
  ASSERT_GT(n, 0);
  joined.resize(static_cast<size_t>(n));
  if (joined.size() > kMaxPacket) GTEST_SKIP() << "joined packet over the packet limit";

  Decoder d = make_decoder();
  std::vector<int16_t> big(10000), small(4000);
  EXPECT_EQ(d.decode(joined, big), 5760u);
  // A buffer too short for the packet: libopus's own refusal comes back with its text.
  const auto refused = d.decode(joined, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (Error{Error::Libopus{"opus_decode", -2}}));
  EXPECT_EQ(describe(refused.error()), "libopus opus_decode failed: buffer too small (code -2)");
}

TEST(OpusDecoder, CorruptPacketIsLibopusError) {
  Decoder d = make_decoder();
  std::vector<int16_t> out(960);
  // Code 3 (arbitrary frame count) with a count of zero frames.
  const std::vector<uint8_t> bad{0x03, 0x00};
  EXPECT_EQ(d.decode(bad, out).error(), (Error{Error::Libopus{"opus_decode", -4}}));
}

TEST(OpusRoundTrip, SpeechSurvivesEncodeAndDecode) {
  const auto& st = stream();
  Decoder d = make_decoder();
  std::vector<int16_t> decoded;
  std::vector<int16_t> out(960);
  for (const auto& p : st.packets) {
    ASSERT_GT(p.size(), 0u);
    ASSERT_LE(p.size(), kMaxPacket);
    ASSERT_EQ(d.decode(p, out), 960u);
    decoded.insert(decoded.end(), out.begin(), out.end());
  }
  // The codec delays the signal by about the encoder's look-ahead; align on the best delay near
  // it and skip the warm-up.
  const size_t lookahead = make_encoder().lookahead();
  const size_t from = 5 * kFrameSamples;
  const auto got = std::span(decoded).subspan(from);
  double best = -100.0;
  for (size_t delay = lookahead - 16; delay <= lookahead + 16; ++delay) {
    best = std::max(best, snr_db(std::span(st.audio).subspan(from - delay, got.size()), got));
  }
  EXPECT_GT(best, 12.0);
}

TEST(OpusRoundTrip, FecRecoversDroppedPacket) {
  const auto& st = stream();
  // Drop frames whose next packet carries redundancy; rebuild them from it.
  size_t checked = 0;
  for (size_t lost = 5; lost + 1 < kFrames; lost += 9) {
    if (!carries_fec(st.packets[lost + 1])) continue;
    Decoder reference = make_decoder(), with_fec = make_decoder(), with_plc = make_decoder();
    std::vector<int16_t> ref(960), fec(960), plc(960);
    for (size_t f = 0; f < lost; ++f) {
      ASSERT_EQ(reference.decode(st.packets[f], ref), 960u);
      ASSERT_EQ(with_fec.decode(st.packets[f], fec), 960u);
      ASSERT_EQ(with_plc.decode(st.packets[f], plc), 960u);
    }
    ASSERT_EQ(reference.decode(st.packets[lost], ref), 960u);
    ASSERT_EQ(with_fec.decode_fec(st.packets[lost + 1], fec), 960u);
    ASSERT_EQ(with_plc.conceal(plc), 960u);
    const double fec_snr = snr_db(ref, fec);
    const double plc_snr = snr_db(ref, plc);
    EXPECT_GT(fec_snr, 12.0) << "frame " << lost;
    EXPECT_GT(fec_snr, plc_snr + 6.0) << "frame " << lost;
    // The packet used for FEC still decodes normally afterwards.
    EXPECT_EQ(with_fec.decode(st.packets[lost + 1], fec), 960u);
    ++checked;
  }
  EXPECT_GE(checked, 3u);
}

TEST(OpusCarriesFec, Cases) {
  struct Case {
    std::vector<uint8_t> packet;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{9 << 3, 0x40}, false},                 // configuration 9, only 2 bytes
      {{9 << 3, 0x40, 0x00}, true},            // 20 ms SILK wideband, mono, one frame, LBRR set
      {{9 << 3, 0xbf, 0x00}, false},           // LBRR bit clear
      {{(9 << 3) | 0x04, 0x40, 0x00}, false},  // stereo
      {{(9 << 3) | 0x01, 0x40, 0x00}, false},  // two frames
      {{3 << 3, 0x40, 0x00}, false},           // 60 ms SILK
      {{1 << 3, 0x40, 0x00}, true},
      {{5 << 3, 0x40, 0x00}, true},
      {{13 << 3, 0x40, 0x00}, true},
      {{15 << 3, 0x40, 0x00}, true},
      {{14 << 3, 0x40, 0x00}, false},  // hybrid 10 ms
      {{31 << 3, 0x40, 0x00}, false},  // CELT
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carries_fec(c.packet), c.want) << (c.packet.empty() ? -1 : c.packet[0]);
  }
}

}  // namespace
}  // namespace talpontiq::media::opus
