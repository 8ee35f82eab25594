#include "protocol/client/session/start.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "protocol/client/testing/loopback_server.h"

namespace talpontiq::client::session {
namespace {

TEST(BindToward, BoundToTheRouteAddressNotConnectedWithAShortReadTimeOut) {
  std::array<uint8_t, 16> ip6{};
  ip6[15] = 1;
  for (const auto& box : {rtc::SocketAddress::v4({127, 0, 0, 1}, 5000), rtc::SocketAddress::v6(ip6, 5000)}) {
    auto fd = bind_toward(box);
    if (!fd && box.family() == rtc::SocketAddress::Family::V6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(fd.has_value()) << std::strerror(fd.error());
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    if (box.family() == rtc::SocketAddress::Family::V4) {
      const auto* s4 = reinterpret_cast<const sockaddr_in*>(&local);
      EXPECT_EQ(ntohl(s4->sin_addr.s_addr), INADDR_LOOPBACK);
      EXPECT_NE(s4->sin_port, 0);
    } else {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&local);
      EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr));
      EXPECT_NE(s6->sin6_port, 0);
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    EXPECT_NE(getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(errno, ENOTCONN);
    timeval tv{};
    len = sizeof tv;
    ASSERT_EQ(getsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_GT(tv.tv_usec, 0);
    EXPECT_LE(tv.tv_usec, 8000);  // 5 ms, rounded up to the kernel's tick
    close(*fd);
  }
}

TEST(OpenSignaling, RefusedBeforeAnyConnection) {
  testing::LoopbackServer server;
  const auto box = rtc::SocketAddress::v4({127, 0, 0, 1}, server.port());
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:" + std::to_string(server.port()), "box url: unsupported scheme ftp"},
      {server.base_url(), "box url: an https:// box needs its certificate pin (the SHA-256 dovrel doctor prints)"},
  };
  for (const auto& c : cases) {
    auto got = open_signaling(*Url::parse(c.url), box, "127.0.0.1", std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(describe(got.error()), c.error);
  }
  EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace talpontiq::client::session
