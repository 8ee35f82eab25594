#include "pontiq/core/routing.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

using S = RoomAudioBridgeState;
using P = RoomAudioPath;

// Every one of the 128 input combinations against the rules written out independently.
TEST(RouteRoomAudio, FullTruthTable) {
  for (unsigned bitsSet = 0; bitsSet < 128; ++bitsSet) {
    const RoomAudioRoutingInputs in{(bitsSet & 1) != 0,  (bitsSet & 2) != 0,  (bitsSet & 4) != 0, (bitsSet & 8) != 0,
                                    (bitsSet & 16) != 0, (bitsSet & 32) != 0, (bitsSet & 64) != 0};
    RoomAudioRouting want;
    if (!in.bridge) {
      want = {S::off, P::none, P::none, false};
    } else if (!in.attached) {
      want = {S::unavailable, P::none, P::none, false};
    } else {
      const bool room = in.wantRoom && in.link && !in.audioLost;
      // The eight rows of the table for a bridge that is asked for and attached.
      static const RoomAudioRouting rows[2][2][2] = {
          {{{S::laptop, P::none, P::none, false}, {S::laptop, P::none, P::laptop, false}},
           {{S::laptop, P::laptop, P::none, false}, {S::laptop, P::laptop, P::laptop, false}}},
          {{{S::room, P::none, P::none, false}, {S::room, P::none, P::laptop, false}},
           {{S::room, P::room, P::none, true}, {S::room, P::room, P::room, false}}}};
      want = rows[room][in.micIO][in.speakerIO];
    }
    EXPECT_EQ(routeRoomAudio(in), want) << bitsSet;
  }
}

TEST(RouteRoomAudio, NamedCases) {
  EXPECT_EQ(routeRoomAudio({true, true, true, true, false, true, false}),
            (RoomAudioRouting{S::room, P::room, P::none, true}));
  EXPECT_EQ(routeRoomAudio({true, true, true, true, true, true, false}),
            (RoomAudioRouting{S::laptop, P::laptop, P::none, false}));
  EXPECT_EQ(routeRoomAudio({false, true, true, true, true, true, true}),
            (RoomAudioRouting{S::off, P::none, P::none, false}));
}

TEST(RoomAudioRules, LinkCarriesAudioAndLostFlag) {
  using R = RoomScope;
  EXPECT_TRUE(linkCarriesRoomAudio(RoomRole::owner, {R::speaker, R::mic}));
  EXPECT_TRUE(linkCarriesRoomAudio(RoomRole::owner, {R::camera, R::mic, R::screenToTV, R::speaker}));
  EXPECT_FALSE(linkCarriesRoomAudio(RoomRole::owner, {R::mic}));
  EXPECT_FALSE(linkCarriesRoomAudio(RoomRole::companion, {R::mic, R::speaker}));
  EXPECT_FALSE(linkCarriesRoomAudio(RoomRole::owner, {}));
  for (uint32_t f : {2u, 3u, 0xFFFFFFFFu}) EXPECT_TRUE(roomAudioLost(f)) << f;
  for (uint32_t f : {0u, 1u, 4u, 0xFFFFFFFDu}) EXPECT_FALSE(roomAudioLost(f)) << f;
}

TEST(RoomAudioBridgeStatus, OffAndEquality) {
  EXPECT_EQ(RoomAudioBridgeStatus::off, (RoomAudioBridgeStatus{S::off, false, false, false}));
  EXPECT_NE(RoomAudioBridgeStatus::off, (RoomAudioBridgeStatus{S::off, false, false, true}));
}

}  // namespace
}  // namespace pontiq::core
