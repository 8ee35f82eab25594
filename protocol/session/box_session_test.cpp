#include "protocol/session/box_session.h"

#include <gtest/gtest.h>

#include "protocol/session/testing/session_pair.h"

namespace talpontiq::session::box_session {
namespace {

using core::error::ErrorCode;
using core::messages::Scope;
using core::messages::ScopeSet;
using testing::PairOptions;
using testing::SessionPair;
using types::SessionEvent;
using Closed = SessionEvent::Closed;
constexpr Instant kMs = 1'000'000;
constexpr Instant kS = 1'000'000'000;

TEST(BoxSessionPair, GoesLiveInMemory) {
  SessionPair pair;
  ASSERT_TRUE(pair.client && pair.box);
  ASSERT_TRUE(pair.go_live()) << ::testing::PrintToString(pair.signals);
  EXPECT_EQ(SessionPair::names(pair.box_events), (std::vector<std::string>{"Welcomed", "Live"}));
  EXPECT_EQ(SessionPair::names(pair.client_events), (std::vector<std::string>{"Welcomed", "Live"}));
  EXPECT_EQ(pair.signals, (std::vector<std::string>{"c:hello", "b:welcome", "c:offer", "b:answer"}));
}

}  // namespace
}  // namespace talpontiq::session::box_session
