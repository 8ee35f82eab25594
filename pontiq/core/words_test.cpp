#include "pontiq/core/words.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

template <typename E>
void roundTrips() {
  for (E e : allCases<E>()) EXPECT_EQ(fromWord<E>(wordOf(e)), e) << wordOf(e);
}

TEST(Words, EveryWordRoundTrips) {
  roundTrips<RoomErrorCode>();
  roundTrips<RoomOp>();
  roundTrips<RoomCloseReason>();
  roundTrips<BrowseState>();
  roundTrips<LinkStep>();
  roundTrips<RoomRole>();
  roundTrips<PresentStateWire>();
  roundTrips<RoomRec>();
  roundTrips<RoomMic>();
  roundTrips<RoomAudioHealth>();
  roundTrips<RoomScreen>();
  roundTrips<HostState>();
  roundTrips<HostMode>();
  roundTrips<RoomScope>();
  EXPECT_EQ(allCases<RoomErrorCode>().size(), 19u);
  EXPECT_EQ(wordOf(RoomErrorCode::codeRequired), "code-required");
  EXPECT_EQ(wordOf(RoomCloseReason::transportClosed), "transport-closed");
}

TEST(Words, ExactMatchOnly) {
  EXPECT_FALSE(fromWord<RoomScope>("Mic"));
  EXPECT_FALSE(fromWord<RoomScope>("mic "));
  EXPECT_FALSE(fromWord<RoomScope>("screen_to_tv"));
  EXPECT_EQ(fromWord<RoomScope>("screen-to-tv"), RoomScope::screenToTV);
  EXPECT_EQ(fromWord<RoomRec>("not-saving"), RoomRec::notSaving);
  EXPECT_FALSE(fromWord<RoomRec>("not_saving"));
}

TEST(Words, ScopeBits) {
  EXPECT_EQ(bits({RoomScope::speaker, RoomScope::mic, RoomScope::speaker}), 6u);
  EXPECT_EQ(bits(std::vector<RoomScope>{}), 0u);
  EXPECT_EQ(scopesFromBits(6), (std::vector<RoomScope>{RoomScope::mic, RoomScope::speaker}));
  EXPECT_EQ(scopesFromBits(0x1F),
            (std::vector<RoomScope>{RoomScope::camera, RoomScope::mic, RoomScope::speaker, RoomScope::screenToTV}));
  EXPECT_TRUE(scopesFromBits(0x30).empty());
}

TEST(Words, LibraryStatusAndControlCodes) {
  EXPECT_EQ(libraryStatus(8), LibraryStatus::untrusted);
  EXPECT_EQ(libraryStatus(0), LibraryStatus::ok);
  EXPECT_FALSE(libraryStatus(9));
  EXPECT_EQ(code(RoomControlAction::record), 1u);
  EXPECT_EQ(code(RoomControlAction::stop), 4u);
}

}  // namespace
}  // namespace pontiq::core
