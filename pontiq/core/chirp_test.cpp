#include "pontiq/core/chirp.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

using O = ChirpOutcome;

TEST(ChirpOutcome, ByStatusAndBody) {
  const std::string off = R"({"error":"auto-link-off"})";
  struct Case {
    int64_t status;
    std::string body;
    O want;
  };
  const Case kCases[] = {
      {200, "", O::played},
      {409, off, O::autoLinkOff},
      {409, R"( {"error":"auto-link-off","detail":1} )", O::autoLinkOff},
      {409, R"({"error":"AUTO-LINK-OFF"})", O::refused},
      {409, R"({"error":"busy"})", O::refused},
      {409, R"({"error":1})", O::refused},
      {409, R"(["auto-link-off"])", O::refused},
      {409, "", O::refused},
      {409, off + std::string(chirpBodyLimit - off.size(), ' '), O::autoLinkOff},
      {409, off + std::string(chirpBodyLimit + 1 - off.size(), ' '), O::refused},
      {403, "", O::refused},
      {400, "", O::refused},
      {599, "", O::refused},
      {500, "", O::refused},
      {503, "", O::refused},
      {429, off, O::rateLimited},
      {404, "", O::unsupported},
      {405, "", O::unsupported},
      {501, "", O::unsupported},
      {204, "", O::unsupported},
      {302, "", O::unsupported},
      {100, "", O::unsupported},
      {600, "", O::unsupported},
      {99, "", O::unreachable},
      {0, "", O::unreachable},
      {-1, "", O::unreachable},
  };
  for (const auto& c : kCases) EXPECT_EQ(chirpOutcome(c.status, bytesOf(c.body)), c.want) << c.status << " " << c.body;
}

TEST(ChirpOutcome, LogLineAndWords) {
  EXPECT_EQ(chirpLogLine(200, {}), "room_link.chirp outcome=played status=200");
  EXPECT_EQ(chirpLogLine(-1, {}), "room_link.chirp outcome=unreachable status=0");
  EXPECT_EQ(chirpLogLine(409, bytesOf(R"({"error":"auto-link-off"})")),
            "room_link.chirp outcome=auto-link-off status=409");
  EXPECT_EQ(fromWord<O>("rate-limited"), O::rateLimited);
  EXPECT_EQ(fromWord<O>("rateLimited"), std::nullopt);
  EXPECT_EQ(allCases<O>().size(), 6u);
}

}  // namespace
}  // namespace pontiq::core
