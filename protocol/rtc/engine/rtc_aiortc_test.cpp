// Interoperation with an independent WebRTC implementation: Debian's aiortc answers our
// client's offer on loopback (taking the DTLS client role), receives our H.264 and Opus, sends
// video and audio on our receive-only sections, and exchanges data-channel messages with us.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/udp_loop.h"
#include "protocol/rtc/testing/script_child.h"

namespace talpontiq::rtc {
namespace {

using testing::UdpEnd;

// 20 ms Opus packets of a quiet tone, as the speaker would send them.
class OpusSource {
 public:
  OpusSource() {
    int err = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  }
  ~OpusSource() { opus_encoder_destroy(enc_); }
  std::vector<uint8_t> next() {
    std::vector<int16_t> pcm(960);
    for (auto& s : pcm) s = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 440 * static_cast<double>(t_++) / 48000));
    std::vector<uint8_t> out(1000);
    const int n = opus_encode(enc_, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  OpusEncoder* enc_ = nullptr;
  uint64_t t_ = 0;
};

TEST(RtcAiortc, AiortcAnswersOurOfferAndMediaAndMessagesFlowBothWays) {
  UdpEnd client;
  ASSERT_TRUE(client.ok());
  client.end.rtc = std::move(*Rtc::create(testing::monotonicNow(), testing::clientConfig()));
  Rtc& rtc = *client.end.rtc;
  ASSERT_TRUE(rtc.addLocalCandidate(client.end.address));
  const Mid camera = rtc.addMedia(MediaKind::Video, Direction::RecvOnly);
  const Mid mic = rtc.addMedia(MediaKind::Audio, Direction::RecvOnly);
  const Mid speaker = rtc.addMedia(MediaKind::Audio, Direction::SendOnly);
  const Mid screen = rtc.addMedia(MediaKind::Video, Direction::SendOnly);
  rtc.addChannel("pontiq");
  auto offer = rtc.createOffer();
  ASSERT_TRUE(offer);

  testing::ScriptChild aiortc(TAL_TEST_SOURCE_DIR "/interop/aiortc_answerer.py");
  ASSERT_TRUE(aiortc.ok());
  aiortc.send({{"offer", offer->first.toSdpString()}});
  auto reply = aiortc.wait_for("answer", 30 * kNanosPerSecond);
  ASSERT_TRUE(reply) << "aiortc gave no answer";
  if (reply->contains("skip")) GTEST_SKIP() << "aiortc is not installed: " << (*reply)["skip"];
  auto answer = SdpAnswer::fromSdpString((*reply)["answer"].get<std::string>());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(rtc.acceptAnswer(std::move(offer->second), *answer));

  ASSERT_TRUE(testing::runUdp(
      {&client}, [&] { return client.end.channel().has_value(); }, 20 * kNanosPerSecond))
      << "no data channel; errors: " << client.end.errors.size();
  EXPECT_EQ(client.end.all<rtc_event::ChannelOpen>()[0].label, "pontiq");
  const ChannelId ch = *client.end.channel();

  const auto& units = testing::fixtureAccessUnits();
  OpusSource opus;
  nlohmann::json stats;
  size_t frames = 0, packets = 0, messages = 0;
  const Instant start = testing::monotonicNow();
  auto tick = [&] {
    const Instant now = testing::monotonicNow();
    while (now - start >= static_cast<int64_t>(frames) * 33 * kNanosPerMilli) {
      // The fixture's eight frames over and over; a decoder sees a keyframe every fourth.
      (void)rtc.writer(screen)->write(102, now, MediaTime{frames * 3000, 90000}, units[frames % units.size()].bytes);
      if (frames % 10 == 0) {
        const std::string text = "message " + std::to_string(messages++);
        (void)rtc.channelWrite(ch, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      }
      ++frames;
    }
    while (now - start >= static_cast<int64_t>(packets) * 20 * kNanosPerMilli) {
      (void)rtc.writer(speaker)->write(111, now, MediaTime{packets * 960, 48000}, opus.next());
      ++packets;
    }
    if (auto j = aiortc.latest("stats")) stats = (*j)["stats"];
  };
  auto count = [&](const Mid& mid) {
    size_t n = 0;
    for (const auto& d : client.end.all<rtc_event::MediaData>()) n += d.mid == mid;
    return n;
  };
  auto echoes = [&] {
    size_t n = 0;
    for (const auto& d : client.end.all<rtc_event::ChannelData>())
      n += std::string(d.data.begin(), d.data.end()).rfind("echo:", 0) == 0;
    return n;
  };
  auto done = [&] {
    return !stats.is_null() && stats["video_frames"].get<int>() >= 10 && stats["audio_frames"].get<int>() >= 25 &&
           stats["messages"].get<int>() >= 3 && count(camera) >= 10 && count(mic) >= 25 && echoes() >= 3;
  };
  const bool finished = testing::runUdp({&client}, done, 30 * kNanosPerSecond, tick);
  EXPECT_TRUE(finished) << "aiortc: " << stats.dump() << "; camera frames " << count(camera) << ", mic packets "
                        << count(mic) << ", echoes " << echoes();

  // What aiortc saw of us.
  ASSERT_FALSE(stats.is_null());
  EXPECT_EQ(stats["label"], "pontiq");
  EXPECT_EQ(stats["dtls_role"], "client");
  EXPECT_EQ(stats["width"], 1920);
  EXPECT_EQ(stats["height"], 1080);
  // What we saw of aiortc.
  const auto data = client.end.all<rtc_event::ChannelData>();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(std::string(data[0].data.begin(), data[0].data.end()), "hello from aiortc");
  bool keyframe = false;
  for (const auto& d : client.end.all<rtc_event::MediaData>()) {
    if (d.mid == camera) {
      keyframe = keyframe || d.keyframe;
      EXPECT_EQ(d.kind, MediaKind::Video);
    }
    if (d.mid == mic) {
      EXPECT_EQ(d.kind, MediaKind::Audio);
    }
    EXPECT_NE(d.mid, screen);
    EXPECT_NE(d.mid, speaker);
  }
  EXPECT_TRUE(keyframe);
  EXPECT_TRUE(client.end.errors.empty()) << client.end.errors.front();

  ASSERT_TRUE(rtc.close());
  client.drain();
  aiortc.send({{"stop", true}});
}

}  // namespace
}  // namespace talpontiq::rtc
