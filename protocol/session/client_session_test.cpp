#include "protocol/session/client_session.h"

#include <gtest/gtest.h>

#include "protocol/session/testing/scripted_box.h"

namespace talpontiq::session::client_session {
namespace {

using core::error::ErrorCode;
using core::messages::Scope;
using core::messages::ScopeSet;
using testing::Road;
using testing::RoadOptions;
using types::SessionEvent;
constexpr Instant kMs = kNanosPerMilli;
constexpr Instant kS = kNanosPerSecond;

TEST(ClientSessionRoad, ReachesLiveInMemory) {
  Road road;
  ASSERT_TRUE(road.client);
  road.start();
  ASSERT_TRUE(road.run_until([&] { return road.has<SessionEvent::Live>(); }, 5 * kS)) << ::testing::PrintToString(road.event_names());
  EXPECT_EQ(road.event_names(), (std::vector<std::string>{"Welcomed", "Live"}));
  EXPECT_EQ(road.client->state(), State::Live);
}

}  // namespace
}  // namespace talpontiq::session::client_session
