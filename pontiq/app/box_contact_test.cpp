#include "pontiq/app/box_contact.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/net/sim_http_client.h"
#include "platform/net/socket_http_client.h"
#include "platform/net/testing/loopback_http_server.h"
#include "pontiq/core/chirp.h"

namespace pontiq::app {
namespace {

using core::BoxInfo;
using core::BoxInfoResult;
using core::RoomErrorCode;
using platform::net::testing::LoopbackHttpServer;

const std::string kInfo = R"({"box_id":"box-1","room_name":"Blue Room","roles":true,"auto_link":true})";
const BoxInfo kBlue{"box-1", "Blue Room", true, std::nullopt, true};

class BoxContact : public ::testing::Test {
 protected:
  platform::net::SocketHttpClient http;
  BoxInfoFetch info{http};
  ChirpPost chirp{http};
};

TEST_F(BoxContact, PinnedInfoAndChirpOverTLS) {
  LoopbackHttpServer server(true, [](const std::string& request) {
    if (request.starts_with("GET /api/pontiq/info "))
      return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, kInfo)};
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(409, R"({"error":"auto-link-off"})")};
  });
  EXPECT_EQ(info.fetch(server.baseURL(), server.pinHex(), 5), BoxInfoResult::ok(kBlue));
  const ChirpAnswer answer = chirp.post(server.baseURL(), server.pinHex(), 5);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(core::chirpOutcome(answer.status, answer.body), core::ChirpOutcome::autoLinkOff);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(requests[1].starts_with("POST /api/pontiq/chirp HTTP/1.1\r\n"));
  EXPECT_NE(requests[1].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\n{}"));
}

TEST_F(BoxContact, TrustRestsOnThePinAlone) {
  LoopbackHttpServer server(
      true, [](const std::string&) { return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, kInfo)}; });
  std::string off = server.pinHex();
  off.back() = off.back() == 'a' ? 'b' : 'a';
  for (const auto& pin : {std::optional<std::string>(off), std::optional<std::string>()}) {
    EXPECT_EQ(info.fetch(server.baseURL(), pin, 5), BoxInfoResult::failed(RoomErrorCode::untrusted));
    EXPECT_EQ(chirp.post(server.baseURL(), pin, 5), ChirpAnswer{});
  }
}

TEST_F(BoxContact, PlainHTTPAndTheBoxsRefusals) {
  std::string raw;
  LoopbackHttpServer server(false, [&](const std::string&) { return LoopbackHttpServer::Reply{raw}; });
  raw = LoopbackHttpServer::reply(200, kInfo);
  EXPECT_EQ(info.fetch(server.baseURL(), std::nullopt, 5), BoxInfoResult::ok(kBlue));
  raw = LoopbackHttpServer::reply(429, "", "Retry-After: 30\r\n");
  EXPECT_EQ(info.fetch(server.baseURL(), std::nullopt, 5), BoxInfoResult::failed(RoomErrorCode::rateLimited, 30));
  raw = LoopbackHttpServer::reply(429, "");
  EXPECT_EQ(info.fetch(server.baseURL(), std::nullopt, 5), BoxInfoResult::failed(RoomErrorCode::rateLimited));
  raw = LoopbackHttpServer::reply(403, "Local mode only: ask the room's owner");
  EXPECT_EQ(info.fetch(server.baseURL(), std::nullopt, 5), BoxInfoResult::failed(RoomErrorCode::localModeOnly));
  EXPECT_EQ(chirp.post(server.baseURL(), std::nullopt, 5).status, 403);
  EXPECT_EQ(info.fetch("box local", std::nullopt, 5), BoxInfoResult::failed(RoomErrorCode::badRequest));
  EXPECT_EQ(chirp.post("box local", std::nullopt, 5), ChirpAnswer{});
}

TEST_F(BoxContact, BodyBounds) {
  std::string raw;
  LoopbackHttpServer server(true, [&](const std::string&) { return LoopbackHttpServer::Reply{raw}; });
  const auto body = [](size_t n) { return std::string(n, 'x'); };
  raw = LoopbackHttpServer::reply(200, body(16384));
  EXPECT_EQ(chirp.post(server.baseURL(), server.pinHex(), 5), (ChirpAnswer{200, core::Bytes(16384, 'x')}));
  raw = LoopbackHttpServer::reply(200, body(16385));
  EXPECT_EQ(chirp.post(server.baseURL(), server.pinHex(), 5), (ChirpAnswer{200, {}}));
  // The info body may be as long as the cable allows, and no longer.
  const std::string padded = kInfo + std::string(kBoxInfoBodyLimit - kInfo.size(), ' ');
  raw = LoopbackHttpServer::reply(200, padded);
  EXPECT_EQ(info.fetch(server.baseURL(), server.pinHex(), 5), BoxInfoResult::ok(kBlue));
  raw = LoopbackHttpServer::reply(200, padded + " ");
  EXPECT_EQ(info.fetch(server.baseURL(), server.pinHex(), 5), BoxInfoResult::failed(RoomErrorCode::unreachable));
}

TEST_F(BoxContact, SilentBoxIsUnreachableWithinTheTimeoutAndASecond) {
  LoopbackHttpServer server(true, [](const std::string&) { return LoopbackHttpServer::Reply{"", true}; });
  const double timeout = 0.3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(info.fetch(server.baseURL(), server.pinHex(), timeout), BoxInfoResult::failed(RoomErrorCode::unreachable));
  EXPECT_EQ(chirp.post(server.baseURL(), server.pinHex(), timeout), ChirpAnswer{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * std::chrono::duration<double>(timeout + 1));
}

TEST(BoxContactSim, ScriptedAnswersByURL) {
  platform::net::SimHttpClient sim;
  sim.answer("https://box:8443/api/pontiq/info", platform::net::HttpAnswer{503, {{"retry-after", "5"}}, {}, false});
  sim.answer("https://box:8443/api/pontiq/chirp", std::unexpected(platform::net::HttpFailure::unreachable));
  EXPECT_EQ(BoxInfoFetch(sim).fetch("https://box:8443", "ab", 10), BoxInfoResult::failed(RoomErrorCode::internal));
  EXPECT_EQ(ChirpPost(sim).post("https://box:8443", "ab", 10), ChirpAnswer{});
  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bodyLimit, kBoxInfoBodyLimit);
  EXPECT_EQ(requests[0].timeoutSeconds, 10);
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[1].bodyLimit, core::chirpBodyLimit);
}

}  // namespace
}  // namespace pontiq::app
