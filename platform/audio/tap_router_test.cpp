#include "platform/audio/tap_router.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace platform::audio {

void PrintTo(const TapRouter::Move& m, std::ostream* os) { *os << (m.toTap ? "to tap " : "home to ") << m.sink; }

namespace {

const TapRouter::Server kServer = "server";

std::optional<TapRouter::Move> toTap(const char* sink) { return TapRouter::Move{sink, true}; }
std::optional<TapRouter::Move> home(const char* sink) { return TapRouter::Move{sink, false}; }

struct TapShape {
  const char* sink;
  std::set<int32_t> excluded;
  bool read;
};

TEST(TapRouter, AStreamGoesToTheEarliestReadTapThatCoversItElseTheEarliestMutedOne) {
  struct Case {
    const char* what;
    std::vector<TapShape> taps;  // in creation order
    int32_t pid;
    std::optional<TapRouter::Move> expected;
  };
  const Case cases[] = {
      {"no tap", {}, 7, std::nullopt},
      {"one tap", {{"a", {}, false}}, 7, toTap("a")},
      {"excluded by the only tap", {{"a", {7}, true}}, 7, std::nullopt},
      {"a read tap wins over an earlier unread one", {{"a", {}, false}, {"b", {}, true}}, 7, toTap("b")},
      {"of two read taps, the earliest", {{"a", {}, true}, {"b", {}, true}}, 7, toTap("a")},
      {"of two unread taps, the earliest", {{"a", {}, false}, {"b", {}, false}}, 7, toTap("a")},
      {"the read tap excludes it: the muted one silences it", {{"a", {7}, true}, {"b", {}, false}}, 7, toTap("b")},
      {"the earlier tap excludes it", {{"a", {7}, false}, {"b", {1}, false}}, 7, toTap("b")},
  };
  for (const auto& c : cases) {
    TapRouter router;
    for (const auto& t : c.taps) {
      const uint64_t id = router.addTap(kServer, t.sink, t.excluded);
      router.setRead(kServer, id, t.read);
    }
    EXPECT_EQ(router.route(kServer, {1, c.pid, "speakers", false}), c.expected) << c.what;
    EXPECT_EQ(router.route("other server", {1, c.pid, "speakers", false}), std::nullopt) << c.what;
  }
}

TEST(TapRouter, StreamsGoBackWhereTheyPlayedOnlyWhenNoTapHoldsThem) {
  for (const bool roomFirst : {true, false}) {
    SCOPED_TRACE(roomFirst ? "the room tap released first" : "the muting tap released first");
    TapRouter router;
    // The room's tap excludes its own process (9); the muting tap excludes process 8.
    const uint64_t room = router.addTap(kServer, "room", {9});
    router.setRead(kServer, room, true);
    EXPECT_EQ(router.route(kServer, {1, 7, "speakers", false}), toTap("room"));
    EXPECT_EQ(router.route(kServer, {2, 9, "headset", false}), std::nullopt);
    const uint64_t mute = router.addTap(kServer, "mute", {8});
    EXPECT_EQ(router.route(kServer, {1, 7, "room", true}), std::nullopt) << "the read tap keeps its stream";
    EXPECT_EQ(router.route(kServer, {2, 9, "headset", false}), toTap("mute"));
    EXPECT_EQ(router.route(kServer, {3, 8, "speakers", false}), toTap("room"));

    router.removeTap(kServer, roomFirst ? room : mute);
    if (roomFirst) {
      EXPECT_EQ(router.route(kServer, {1, 7, "room", true}), toTap("mute"));
      EXPECT_EQ(router.route(kServer, {2, 9, "mute", true}), std::nullopt);
      EXPECT_EQ(router.route(kServer, {3, 8, "room", true}), home("speakers"));
    } else {
      EXPECT_EQ(router.route(kServer, {1, 7, "room", true}), std::nullopt);
      EXPECT_EQ(router.route(kServer, {2, 9, "mute", true}), home("headset"));
      EXPECT_EQ(router.route(kServer, {3, 8, "room", true}), std::nullopt);
    }
    router.removeTap(kServer, roomFirst ? mute : room);
    EXPECT_EQ(router.route(kServer, {1, 7, "mute", true}), home("speakers"));
    EXPECT_EQ(router.route(kServer, {2, 9, "mute", true}), home("headset"));
    // Once home, a stream is nobody's: a later tap notes its new origin afresh.
    EXPECT_EQ(router.route(kServer, {1, 7, "speakers", false}), std::nullopt);
    router.forgetIfIdle(kServer);
    EXPECT_EQ(router.tapCount(kServer), 0u);
    EXPECT_EQ(router.route(kServer, {2, 9, "mute", true}), std::nullopt) << "an idle server keeps nothing";
  }
}

TEST(TapRouter, WhatCannotBeDoneIsLeftAlone) {
  TapRouter router;
  const uint64_t tap = router.addTap(kServer, "mute", {});
  // A stream found on some other process's tap sink has no origin of ours to return to.
  EXPECT_EQ(router.route(kServer, {1, 7, "theirs", true}), toTap("mute"));
  // A stream that refused the move is not asked again, until the sink is made anew.
  EXPECT_EQ(router.route(kServer, {2, 7, "speakers", false}), toTap("mute"));
  router.refused(kServer, 2, "mute");
  EXPECT_EQ(router.route(kServer, {2, 7, "speakers", false}), std::nullopt);
  // A stream moved to a real sink by someone else while untapped stays there.
  EXPECT_EQ(router.route(kServer, {3, 7, "speakers", false}), toTap("mute"));
  router.removeTap(kServer, tap);
  EXPECT_EQ(router.route(kServer, {1, 7, "mute", true}), std::nullopt);
  EXPECT_EQ(router.route(kServer, {3, 7, "headset", false}), std::nullopt);
  EXPECT_EQ(router.route(kServer, {3, 7, "mute", true}), std::nullopt) << "its origin was forgotten";

  router.addTap(kServer, "mute", {});
  EXPECT_EQ(router.route(kServer, {2, 7, "speakers", false}), toTap("mute"));
  // Streams that ended are forgotten.
  router.forget(kServer, 2);
  router.removeTap(kServer, 2);
  EXPECT_EQ(router.route(kServer, {2, 7, "mute", true}), std::nullopt);
}

}  // namespace
}  // namespace platform::audio
