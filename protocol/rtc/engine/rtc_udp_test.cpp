// Our two sides over real UDP sockets on loopback, on the system clock.
#include <gtest/gtest.h>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/udp_loop.h"

namespace talpontiq::rtc {
namespace {

using testing::UdpEnd;

TEST(RtcUdp, ClientAndBoxConnectOnLoopbackAndCarryEverythingBothWays) {
  UdpEnd client, box;
  ASSERT_TRUE(client.ok() && box.ok());
  const Instant start = testing::monotonicNow();
  client.end.rtc = std::move(*Rtc::create(start, testing::clientConfig()));
  box.end.rtc = std::move(*Rtc::create(start, testing::boxConfig()));
  ASSERT_TRUE(client.end.rtc->addLocalCandidate(client.end.address));
  ASSERT_TRUE(box.end.rtc->addLocalCandidate(box.end.address));
  const auto mids = testing::negotiate(*client.end.rtc, *box.end.rtc);
  ASSERT_TRUE(mids);

  auto open = [&] { return client.end.channel() && box.end.channel(); };
  ASSERT_TRUE(testing::runUdp({&client, &box}, open, 10 * kNanosPerSecond));
  EXPECT_TRUE(client.end.connected() && box.end.connected());

  const auto& units = testing::fixtureAccessUnits();
  const ChannelId ch = *client.end.channel();
  size_t sent = 0;
  const Instant mediaStart = testing::monotonicNow();
  auto sendSome = [&] {
    // Roughly 30 frames and 50 audio packets a second, paced by the loop's wakes.
    const Instant now = testing::monotonicNow();
    while (sent < units.size() && now - mediaStart >= static_cast<int64_t>(sent) * 33 * kNanosPerMilli) {
      const MediaTime t{sent * 3000, 90000};
      (void)client.end.rtc->writer(mids->screen)->write(102, now, t, units[sent].bytes);
      (void)box.end.rtc->writer(mids->camera)->write(102, now, t, units[sent].bytes);
      const std::vector<uint8_t> opus(120, static_cast<uint8_t>(sent));
      (void)client.end.rtc->writer(mids->speaker)->write(111, now, MediaTime{sent * 960, 48000}, opus);
      (void)box.end.rtc->writer(mids->mic)->write(111, now, MediaTime{sent * 960, 48000}, opus);
      (void)client.end.rtc->channelWrite(ch, std::vector<uint8_t>(2000, static_cast<uint8_t>(sent)));
      (void)box.end.rtc->channelWrite(ch, std::vector<uint8_t>(3000, static_cast<uint8_t>(sent)));
      ++sent;
    }
  };
  auto media = [](const testing::EngineEnd& e, MediaKind k) {
    size_t n = 0;
    for (const auto& d : e.all<rtc_event::MediaData>()) n += d.kind == k;
    return n;
  };
  auto allArrived = [&] {
    return sent == units.size() && media(client.end, MediaKind::Video) == units.size() &&
           media(box.end, MediaKind::Video) == units.size() && media(client.end, MediaKind::Audio) == units.size() &&
           media(box.end, MediaKind::Audio) == units.size() &&
           client.end.all<rtc_event::ChannelData>().size() == units.size() &&
           box.end.all<rtc_event::ChannelData>().size() == units.size();
  };
  ASSERT_TRUE(testing::runUdp({&client, &box}, allArrived, 20 * kNanosPerSecond, sendSome))
      << "sent " << sent << "; video " << media(client.end, MediaKind::Video) << "/" << media(box.end, MediaKind::Video)
      << ", audio " << media(client.end, MediaKind::Audio) << "/" << media(box.end, MediaKind::Audio) << ", messages "
      << client.end.all<rtc_event::ChannelData>().size() << "/" << box.end.all<rtc_event::ChannelData>().size();
  size_t i = 0;
  for (const auto& d : box.end.all<rtc_event::MediaData>()) {
    if (d.kind != MediaKind::Video) continue;
    EXPECT_EQ(d.mid, mids->screen);
    EXPECT_EQ(d.data, units[i].bytes);
    EXPECT_EQ(d.keyframe, units[i].keyframe);
    ++i;
  }
  EXPECT_EQ(box.end.all<rtc_event::ChannelData>()[3].data, std::vector<uint8_t>(2000, 3));

  // A keyframe request each way, then the client closes: the box hears of the channel and the end.
  ASSERT_TRUE(client.end.rtc->writer(mids->camera)->requestKeyframe());
  ASSERT_TRUE(box.end.rtc->writer(mids->screen)->requestKeyframe());
  ASSERT_TRUE(testing::runUdp(
      {&client, &box},
      [&] {
        return !client.end.all<rtc_event::KeyframeRequest>().empty() &&
               !box.end.all<rtc_event::KeyframeRequest>().empty();
      },
      5 * kNanosPerSecond));
  ASSERT_TRUE(client.end.rtc->close());
  ASSERT_TRUE(testing::runUdp(
      {&client, &box},
      [&] { return !box.end.all<rtc_event::ChannelClose>().empty() && !box.end.all<rtc_event::Closed>().empty(); },
      5 * kNanosPerSecond));
  EXPECT_TRUE(client.end.errors.empty()) << client.end.errors.front();
  EXPECT_TRUE(box.end.errors.empty()) << box.end.errors.front();
}

}  // namespace
}  // namespace talpontiq::rtc
