#include "protocol/client/session/shared.h"

#include <gtest/gtest.h>

#include <sstream>

#include "protocol/client/grant.h"

namespace talpontiq::client::session {
namespace {

using core::messages::Role;
using core::messages::Scope;

TEST(SendError, Texts) {
  const std::pair<SendError, const char*> cases[] = {
      {SendError::not_live(), "the link is not live yet"},
      {SendError::ended(), "the session has ended"},
      {SendError::scope_not_granted(Scope::ScreenToTv), "scope screen-to-tv is not granted"},
      {SendError::queue_full(), "the send queue is full"},
      {SendError::invalid_media("no samples"), "invalid media: no samples"},
  };
  for (const auto& [e, text] : cases) {
    std::ostringstream os;
    os << e;
    EXPECT_EQ(os.str(), text);
  }
}

TEST(Grant, DebugTextLeavesTheGrantBytesOut) {
  Grant g{{0xde, 0xad, 0xbe, 0xef}, "h-1", {Scope::Camera, Scope::Mic, Scope::Mic}, Role::Companion, 1700000000};
  std::ostringstream os;
  os << g;
  EXPECT_EQ(os.str(),
            "Grant { hold_id: \"h-1\", scopes: [camera, mic, mic], role: companion, expires_at: 1700000000, .. }");
  Grant copy = g;
  EXPECT_EQ(copy, g);
}

TEST(Gate, StartsClosedAndReadsGrantedScopes) {
  Gate gate;
  EXPECT_TRUE(gate.granted().empty());
  EXPECT_FALSE(gate.live.load());
  EXPECT_FALSE(gate.ended.load());
  gate.scopes.store(core::messages::ScopeSet{Scope::Mic, Scope::Speaker}.bits());
  EXPECT_TRUE(gate.granted().contains(Scope::Speaker));
  EXPECT_FALSE(gate.granted().contains(Scope::Camera));
}

}  // namespace
}  // namespace talpontiq::client::session
