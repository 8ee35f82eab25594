#include "pontiq/app/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/dnssd/sim_service_discovery.h"

namespace pontiq::app {
namespace {

using platform::dnssd::ResolveAnswer;
using Script = platform::dnssd::SimServiceDiscovery::ResolveScript;

FoundRoom room(const std::string& name) {
  return FoundRoom{core::RoomAdvert{"b1", "Room", std::nullopt}, name, "_talvane-room._tcp.", "local.", 3, "en0"};
}

TEST(ServiceResolver, FirstAnswerInHostOrderWithItsFinalDot) {
  platform::dnssd::SimServiceDiscovery sim;
  sim.scriptResolve("Box", Script{0, {{0, "box.local.", htons(8443)}, {0, "other.local.", htons(9000)}}});
  const ServiceResolver resolver(sim);
  EXPECT_EQ(resolver.resolve(room("Box"), 5), (ServiceResolver::Target{"box.local.", 8443}));
  EXPECT_EQ(sim.liveResolves(), 0u);
}

TEST(ServiceResolver, NothingForErrorsSilenceAndHostsThatCouldSteerTheURL) {
  struct Case {
    std::string name;
    Script script;
    double timeout;
  };
  const Case cases[] = {
      {"error answer", {0, {{-65554, std::nullopt, 0}, {0, "late.local.", htons(8443)}}}, 30},
      {"no host", {0, {{0, std::nullopt, htons(8443)}}}, 30},
      {"cannot start", {-65537, {}}, 30},
      {"silence", {0, {}}, 0.05},
      {"port 0", {0, {{0, "box.local.", 0}}}, 30},
      {"host with a path", {0, {{0, "evil.example/x?", htons(8443)}}}, 30},
      {"host with user info", {0, {{0, "me@evil.example", htons(8443)}}}, 30},
      {"host with a blank", {0, {{0, "a b.local.", htons(8443)}}}, 30},
      {"empty host", {0, {{0, "", htons(8443)}}}, 30},
  };
  for (const auto& c : cases) {
    platform::dnssd::SimServiceDiscovery sim;
    sim.scriptResolve("Box", c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServiceResolver(sim).resolve(room("Box"), c.timeout)) << c.name;
    // An answer ends the wait at once; only silence costs the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(sim.liveResolves(), 0u) << c.name << ": a resolve is still running";
  }
}

TEST(ServiceResolver, IPLiteralsAreTargets) {
  platform::dnssd::SimServiceDiscovery sim;
  sim.scriptResolve("V4", Script{0, {{0, "192.0.2.7", htons(8443)}}});
  sim.scriptResolve("V6", Script{0, {{0, "fe80::1%en0", htons(443)}}});
  const ServiceResolver resolver(sim);
  EXPECT_EQ(resolver.resolve(room("V4"), 5), (ServiceResolver::Target{"192.0.2.7", 8443}));
  EXPECT_EQ(resolver.resolve(room("V6"), 5), (ServiceResolver::Target{"fe80::1%en0", 443}));
}

}  // namespace
}  // namespace pontiq::app
