// The data channel stacked on DTLS, as the engine runs it.
#include <gtest/gtest.h>

#include "protocol/rtc/sctp/testing/over_dtls.h"

namespace talpontiq::rtc::sctp {
namespace {

using testing::DtlsEnd;
using testing::OverDtls;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

tal::base::testing::LinkConditions lossy(uint64_t seed) {
  tal::base::testing::LinkConditions c;
  c.loss = 0.02;
  c.reorder = 0.05;
  c.delayNanos = 10 * kMs;
  c.jitterNanos = 2 * kMs;
  c.reorderNanos = 15 * kMs;
  c.seed = seed;
  return c;
}

template <typename T>
size_t count(const DtlsEnd& e) {
  return static_cast<size_t>(
      std::count_if(e.events.begin(), e.events.end(), [](const Event& ev) { return std::holds_alternative<T>(ev); }));
}

TEST(OverDtls, ChannelCarriesMessagesInOrderAndClosesCleanly) {
  OverDtls link(lossy(5), lossy(6));
  link.start();
  ASSERT_TRUE(link.runUntil([&] { return count<Connected>(link.a) && count<Connected>(link.b); }, 60 * kSecond));
  auto id = link.a.association->openChannel(link.now, "pontiq");
  ASSERT_TRUE(id);
  ASSERT_TRUE(link.runUntil([&] { return count<ChannelOpen>(link.a) && count<ChannelOpen>(link.b); }, 60 * kSecond));

  constexpr uint32_t kMessages = 300;
  uint32_t sent = 0;
  std::vector<std::vector<uint8_t>> received;
  auto message = [](uint32_t i) { return std::vector<uint8_t>(1 + (i * 7919) % 16384, static_cast<uint8_t>(i)); };
  ASSERT_TRUE(link.runUntil(
      [&] {
        while (sent < kMessages) {
          auto r = link.a.association->send(link.now, *id, message(sent));
          if (!r || !*r) break;
          ++sent;
        }
        for (auto& ev : link.b.events)
          if (auto* d = std::get_if<ChannelData>(&ev)) received.push_back(std::move(d->bytes));
        std::erase_if(link.b.events, [](const Event& ev) { return std::holds_alternative<ChannelData>(ev); });
        return received.size() == kMessages;
      },
      600 * kSecond));
  for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(received[i], message(i)) << i;
  EXPECT_EQ(link.a.recordsRefused, 0u);
  // A full SCTP packet in a DTLS record, with UDP and IPv6 headers, fits the smallest IPv6 MTU.
  EXPECT_LE(link.a.largestDatagram + 48, 1280u);
  EXPECT_EQ(link.b.recordsRefused, 0u);

  ASSERT_TRUE(link.a.association->closeChannel(link.now, *id));
  ASSERT_TRUE(
      link.runUntil([&] { return count<ChannelClosed>(link.a) && count<ChannelClosed>(link.b); }, 60 * kSecond));
  link.a.association->close(link.now);
  ASSERT_TRUE(link.runUntil([&] { return count<AssociationClosed>(link.a) && count<AssociationClosed>(link.b); },
                            60 * kSecond));
  EXPECT_EQ(count<AssociationFailed>(link.a) + count<AssociationFailed>(link.b), 0u);
  EXPECT_FALSE(link.a.dtlsFailed || link.b.dtlsFailed);
}

}  // namespace
}  // namespace talpontiq::rtc::sctp
