#include "pontiq/app/cable_contact.h"

#include <gtest/gtest.h>

#include "platform/net/sim_http_client.h"
#include "platform/net/socket_http_client.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/netif/testing/fake_sysfs.h"
#include "platform/netif/testing/private_namespace.h"

namespace pontiq::app {
namespace {

using core::BoxInfo;
using core::RoomErrorCode;
using platform::net::HttpAnswer;
using platform::net::HttpFailure;
using platform::net::testing::LoopbackHttpServer;
using platform::netif::testing::FakeSysfs;
using Outcome = CableInfoFetch::Outcome;

const std::string kInfo = R"({"box_id":"box-1","room_name":"Blue Room","presence":"cable","auto_link":true,)"
                          R"("authority":{"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})";
const BoxInfo kBlue{"box-1", "Blue Room", false, core::BoxPresence::cable, true};
const std::string kFingerprint = "66687aadf862bd776c8fc18b8e9f8e20";
const std::string kManufacturer = "Talvane";

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(CableInterfaces, TheLaptopAddressAndTheBoxDeviceOnOneInterface) {
  FakeSysfs sys;
  const std::string lower = "talvane";
  sys.usbDevice("usb0", "1d6b", "0104", &kManufacturer);
  sys.usbDevice("usb1", "1d6b", "0104", &lower);
  sys.usbDevice("usb2", "1d6b", "0104", &kManufacturer);
  sys.usbDevice("usb3", "1d6b", "0105", &kManufacturer);
  const CableInterfaces cable(
      [] {
        return std::vector<core::LocalIPv4>{{"en0", "10.123.123.124"},  // no USB device behind it
                                            {"usb0", "10.123.123.124"},
                                            {"usb1", "10.123.123.124"},
                                            {"usb2", "10.123.123.5"},
                                            {"usb3", "10.123.123.124"}};
      },
      sys.root());
  EXPECT_EQ(cable.current(), std::set<std::string>{"usb0"});
}

TEST(CableInfoFetch, ReadsTheRawReplyItself) {
  platform::net::SimHttpClient sim;
  const std::string url = "https://10.123.123.123:8443/api/pontiq/info";
  const std::string pin(64, 'a');
  const CableInfoFetch fetch(sim);
  struct Case {
    std::string name;
    platform::net::HttpResult answer;
    Outcome want;
  };
  const auto failed = [](RoomErrorCode c, std::optional<int64_t> retry = std::nullopt) {
    return Outcome{std::nullopt, {}, c, retry};
  };
  const auto raw = [](const std::string& text) { return HttpAnswer{0, {}, bytes(text), false}; };
  const Case cases[] = {
      {"info", raw(LoopbackHttpServer::reply(200, kInfo)),
       Outcome{kBlue, kFingerprint, RoomErrorCode::unreachable, std::nullopt}},
      {"rate limited", raw(LoopbackHttpServer::reply(429, "{}", "Retry-After: 30\r\n")),
       failed(RoomErrorCode::rateLimited, 30)},
      {"not HTTP", raw("SSH-2.0-box\r\n\r\n"), failed(RoomErrorCode::protocol)},
      {"no authority", raw(LoopbackHttpServer::reply(200, R"({"box_id":"b","room_name":"R"})")),
       failed(RoomErrorCode::protocol)},
      {"pin refused", std::unexpected(HttpFailure::untrusted), failed(RoomErrorCode::untrusted)},
      {"no connection", std::unexpected(HttpFailure::unreachable), failed(RoomErrorCode::unreachable)},
  };
  for (const auto& c : cases) {
    sim.answer(url, c.answer);
    EXPECT_EQ(fetch.fetch("usb0", 8443, pin, 10), c.want) << c.name;
  }
  const auto sent = sim.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.baseURL, "https://10.123.123.123:8443");
  EXPECT_EQ(sent.path, "/api/pontiq/info");
  EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
  EXPECT_EQ(sent.bindInterface, "usb0");
  EXPECT_TRUE(sent.rawReply);
  EXPECT_EQ(sent.bodyLimit, 65536u);
  EXPECT_EQ(sent.timeoutSeconds, 10);
  // Without a pin the exchange is plain HTTP.
  sim.answer("http://10.123.123.123:80/api/pontiq/info", raw(LoopbackHttpServer::reply(200, kInfo)));
  EXPECT_TRUE(fetch.fetch("usb0", 80, std::nullopt, 10).ok());
  const size_t before = sim.requests().size();
  for (int port : {0, -1, 65536}) EXPECT_EQ(fetch.fetch("usb0", port, pin, 10), failed(RoomErrorCode::badRequest));
  EXPECT_EQ(sim.requests().size(), before) << "a bad port reached the network";
}

// A real cable: a veth pair from this namespace (the laptop's end, 10.123.123.124, with a box's USB
// identity in a fake sysfs) to a peer namespace where a test box listens at 10.123.123.123.
TEST(CableContact, OverAVethPairToABoxInItsOwnNamespace) {
  TAL_IN_PRIVATE_NAMESPACE(120);
  std::string why;
  ASSERT_TRUE(platform::netif::testing::bringUpLoopback(&why)) << why;
  auto peer = platform::netif::testing::PeerNamespace::make("tal-cable0", "10.123.123.124/24", "tal-box0",
                                                            "10.123.123.123/24", &why);
  ASSERT_TRUE(peer) << why;
  FakeSysfs sys;
  sys.usbDevice("tal-cable0", "1d6b", "0104", &kManufacturer);
  EXPECT_EQ(CableInterfaces({}, sys.root()).current(), std::set<std::string>{"tal-cable0"});

  std::string reply = LoopbackHttpServer::reply(200, kInfo);
  bool hold = false;
  std::unique_ptr<LoopbackHttpServer> tlsBox, plainBox;
  const auto handler = [&](const std::string&) { return LoopbackHttpServer::Reply{reply, false, hold}; };
  peer->runInside([&] {
    tlsBox = std::make_unique<LoopbackHttpServer>(true, handler, "10.123.123.123");
    plainBox = std::make_unique<LoopbackHttpServer>(false, handler, "10.123.123.123");
  });
  platform::net::SocketHttpClient http;
  const CableInfoFetch fetch(http);
  const auto ok = Outcome{kBlue, kFingerprint, RoomErrorCode::unreachable, std::nullopt};
  EXPECT_EQ(fetch.fetch("tal-cable0", tlsBox->port(), tlsBox->pinHex(), 5), ok);
  ASSERT_FALSE(tlsBox->requests().empty());
  EXPECT_EQ(tlsBox->requests().back(),
            "GET /api/pontiq/info HTTP/1.1\r\nHost: 10.123.123.123:" + std::to_string(tlsBox->port()) +
                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fetch.fetch("tal-cable0", plainBox->port(), std::nullopt, 5), ok);

  std::string wrongPin = tlsBox->pinHex();
  wrongPin[10] = wrongPin[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(fetch.fetch("tal-cable0", tlsBox->port(), wrongPin, 5).code, RoomErrorCode::untrusted);
  // Not the cable: the box is not reachable by loopback.
  EXPECT_EQ(fetch.fetch("lo", plainBox->port(), std::nullopt, 1).code, RoomErrorCode::unreachable);

  // The whole reply may be 65,536 bytes and no more (the body padded with blanks to reach it).
  const auto replyOf = [](size_t total) {
    std::string body = kInfo;
    for (;;) {
      const std::string r = LoopbackHttpServer::reply(200, body);
      if (r.size() == total) return r;
      if (r.size() < total) {
        body.append(total - r.size(), ' ');
      } else {
        body.resize(body.size() - (r.size() - total));
      }
    }
  };
  reply = replyOf(65536);
  EXPECT_EQ(fetch.fetch("tal-cable0", tlsBox->port(), tlsBox->pinHex(), 5), ok);
  reply = replyOf(65537);
  EXPECT_EQ(fetch.fetch("tal-cable0", tlsBox->port(), tlsBox->pinHex(), 5).code, RoomErrorCode::unreachable);

  // A box that keeps the connection after a whole reply is unreachable at the deadline.
  reply = LoopbackHttpServer::reply(200, kInfo);
  hold = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch.fetch("tal-cable0", plainBox->port(), std::nullopt, 0.5).code, RoomErrorCode::unreachable);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  hold = false;
  peer->runInside([&] {
    tlsBox.reset();
    plainBox.reset();
  });
}

}  // namespace
}  // namespace pontiq::app
