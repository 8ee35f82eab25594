// Two transports over real UDP sockets on the loopback interface, on the real clock.
#include <gtest/gtest.h>

#include "protocol/rtc/testing/loopback.h"
#include "protocol/rtc/transport/transport.h"

namespace talpontiq::rtc {
namespace {

using testing::TransportEnd;

TEST(TransportUdp, ConnectsAndExchangesSrtpOverLoopback) {
  TransportEnd client;
  TransportEnd box;
  ASSERT_TRUE(client.socket.ok() && box.socket.ok());
  testing::wireTransports(client, box);

  int sent = 0;
  auto sendSome = [&] {
    if (!client.t->isConnected() || !box.t->isConnected() || sent >= 60) return;
    std::vector<uint8_t> rtp = {0x80, 111, 0, static_cast<uint8_t>(sent), 0, 0, 0, 0, 0, 0, 0, 9};
    rtp.resize(300, 7);
    EXPECT_TRUE(client.t->sendRtp(rtp));
    rtp[11] = 10;
    EXPECT_TRUE(box.t->sendRtp(rtp));
    ++sent;
    client.drain();
    box.drain();
  };
  auto arrived = [&] { return client.count<transport_event::Rtp>() >= 50 && box.count<transport_event::Rtp>() >= 50; };
  EXPECT_TRUE(testing::runTransports(client, box, arrived, 10'000'000'000, sendSome));
  EXPECT_EQ(client.count<transport_event::Connected>(), 1u);
  EXPECT_EQ(box.count<transport_event::Connected>(), 1u);
  EXPECT_GE(client.count<transport_event::Rtp>(), 50u);
  EXPECT_GE(box.count<transport_event::Rtp>(), 50u);
}

}  // namespace
}  // namespace talpontiq::rtc
