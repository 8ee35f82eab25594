#include "protocol/rtc/testing/sim_network.h"

#include <gtest/gtest.h>

namespace talpontiq::rtc::testing {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(SimNetwork, RoutesByAddressWithEachLinksConditions) {
  const auto a = *SocketAddress::parse("10.0.0.1:1000");
  const auto b = *SocketAddress::parse("10.0.0.2:2000");
  const auto c = *SocketAddress::parse("10.0.0.3:3000");
  SimNetwork net({.delayNanos = 10 * kMs});
  net.setConditions(a, c, {.delayNanos = 50 * kMs});
  net.setCut(b, a, true);

  net.send(0, Datagram{a, b, {1}});
  net.send(0, Datagram{a, c, {2}});
  net.send(0, Datagram{b, a, {3}});
  EXPECT_EQ(net.nextDelivery(), 10 * kMs);
  EXPECT_TRUE(net.deliver(9 * kMs).empty());
  auto first = net.deliver(10 * kMs);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].source, a);
  EXPECT_EQ(first[0].destination, b);
  EXPECT_EQ(first[0].contents, std::vector<uint8_t>{1});
  auto second = net.deliver(60 * kMs);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].destination, c);
  EXPECT_EQ(net.nextDelivery(), std::nullopt);  // b → a was cut
  EXPECT_EQ(net.dropped(), 1u);

  net.setCutAll(true);
  net.send(100 * kMs, Datagram{c, b, {4}});  // a link made while everything is cut starts cut
  net.setCutAll(false);
  net.send(100 * kMs, Datagram{b, a, {5}});
  auto third = net.deliver(200 * kMs);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].contents, std::vector<uint8_t>{5});
}

}  // namespace
}  // namespace talpontiq::rtc::testing
