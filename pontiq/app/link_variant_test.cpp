// The link road and the room requests on each variant of the library: what a library without a
// group of entry points answers, and the cable, hosting and layout roads where it has them.

#include "pontiq/app/testing/road_fixture.h"
#include "tlpq_optional.h"

namespace pontiq::app {
namespace {

using namespace roadtest;
using Frames = std::vector<RawFrame>;

const std::string kByCable = R"({"cmd":"room_link","box_id":"box-1","presence":"cable","scopes":["mic","speaker"]})";

class Variant : public RoadFixture {};

#if TLPQ_VARIANT_ALL

TEST_F(Variant, TheCableRoad) {
  command(kByCable);
  EXPECT_EQ(take(), (Frames{ev(progress("info")), lg("room_link.connect_attempt pinned=false https=true cable=true"),
                            ev(progress("grant")), ev(progress("connecting"))}));
  EXPECT_EQ(cableInfo->calls, (std::vector<std::pair<std::string, int>>{{"usb0", 8443}}));
  EXPECT_EQ(lib().calls(),
            (std::vector<std::string>{"tlpq_key_external", "tlpq_box_fingerprint", "tlpq_connect_cable"}));
  EXPECT_TRUE(http->requests().empty());
  libraryEmits(connectedEvent());
  EXPECT_EQ(take().back(), lg("room_link.linked room=Blue_Room role=owner"));
}

TEST_F(Variant, EachFailingStepOfTheCableRoad) {
  struct Case {
    std::string name;
    std::function<void(Variant&)> setUp;
    std::string log;
    std::string event;
    bool browserSeesCable = true;
  };
  const Case cases[] = {
      {"no cable interface now", [](Variant& t) { t.cable->names.clear(); },
       "room_link.link_failed code=code-required step=not-on-cable", linkError("code-required")},
      {"seen on the network", nullptr, "room_link.link_failed code=code-required step=not-on-cable",
       linkError("code-required"), false},
      {"info",
       [](Variant& t) {
         t.cableInfo->outcome = {std::nullopt, "", core::RoomErrorCode::rateLimited, 9};
       },
       "room_link.link_failed code=rate-limited step=info",
       R"({"code":"rate-limited","op":"link","retry_after":9,"type":"room_error"})"},
      {"network presence", [](Variant& t) { t.cableInfo->outcome.info->presence = core::BoxPresence::network; },
       "room_link.link_failed code=code-required step=presence", linkError("code-required")},
      {"no presence", [](Variant& t) { t.cableInfo->outcome.info->presence.reset(); },
       "room_link.link_failed code=code-required step=presence", linkError("code-required")},
      {"fingerprints differ", [](Variant& t) { t.cableInfo->outcome.fingerprint = std::string(32, 'f'); },
       "room_link.link_failed code=untrusted step=cable-fingerprint-differs", linkError("untrusted")},
  };
  for (const auto& c : cases) {
    lib().reset();
    browserCable = c.browserSeesCable ? std::set<std::string>{"usb0"} : std::set<std::string>{};
    start(true);
    cable->names = {"usb0"};
    cableInfo->outcome = FakeCableInfo{}.outcome;
    if (c.setUp) c.setUp(*this);
    command(kByCable);
    const auto got = take();
    EXPECT_EQ(got, (Frames{ev(progress("info")), lg(c.log), ev(c.event)})) << c.name << show(got);
    const auto calls = lib().calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tlpq_connect_cable"), 0) << c.name;
  }
}

TEST_F(Variant, HostingControlTeamAndLayoutOnALiveLink) {
  struct Case {
    std::string line;
    std::string entry;
    tlpq_status status;
    Frames want;
  };
  const Case cases[] = {
      {R"({"cmd":"room_host_start"})", "tlpq_session_host_start", TLPQ_OK, {lg("room_link.host_start status=0")}},
      {R"({"cmd":"room_host_cancel"})",
       "tlpq_session_host_cancel",
       TLPQ_BOX_REFUSED,
       {ev(opError("host", "bad-request")), lg("room_link.host_cancel status=5")}},
      {R"({"cmd":"room_control","action":"pause"})",
       "tlpq_session_room_control",
       TLPQ_OK,
       {lg("room_link.control_pause status=0")}},
      {R"({"cmd":"room_control","action":"stop"})",
       "tlpq_session_room_control",
       TLPQ_BOX_REFUSED,
       {ev(opError("control", "bad-request")), lg("room_link.control_stop status=5")}},
      {R"({"cmd":"room_team","team_id":"t-1"})",
       "tlpq_session_choose_team",
       TLPQ_BOX_UNEXPECTED,
       {ev(opError("host", "untrusted")), lg("room_link.team status=8")}},
      {R"({"cmd":"room_layout","layout":"screen-faces"})",
       "tlpq_session_set_layout",
       TLPQ_OK,
       {lg("room_link.layout layout=screen-faces ok=true")}},
      {R"({"cmd":"room_layout","layout":"screen"})",
       "tlpq_session_set_layout",
       TLPQ_BOX_PROTOCOL,
       {ev(opError("layout", "unreachable")), lg("room_link.layout layout=screen ok=false")}},
  };
  tlpq_session* s = linkLive();
  for (const auto& c : cases) {
    lib().reset();
    lib().setStatus(c.entry, c.status);
    command(c.line);
    const auto got = take();
    EXPECT_EQ(got, c.want) << c.line << show(got);
    EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall(c.entry, s)}) << c.line;
  }
}

TEST_F(Variant, HostingControlTeamAndLayoutWithoutALiveLink) {
  command(R"({"cmd":"room_team","team_id":"t-1"})");
  command(R"({"cmd":"room_control","action":"record"})");
  command(R"({"cmd":"room_layout","layout":"screen-notes"})");
  EXPECT_EQ(take(),
            (Frames{lg("room_link.host_rejected reason=no-live-link"), ev(opError("host", "bad-request")),
                    lg("room_link.control_rejected reason=no-live-link"), ev(opError("control", "bad-request")),
                    lg("room_link.layout_rejected reason=no-live-link"), ev(opError("layout", "unreachable"))}));
}

TEST_F(Variant, HostStateEventsReachTheParentChecked) {
  linkLive();
  testing::DoubleEvent e;
  e.kind = TLPQ_EVENT_HOST_STATE;
  e.text = R"({"state":"pending","mode":"shared","user_code":"ABCD-EFGH"})";
  libraryEmits(e);
  e.text = "[1]";
  libraryEmits(e);
  const auto got = take();
  ASSERT_EQ(got.size(), 3u) << show(got);
  EXPECT_EQ(got[0].type, 2);
  EXPECT_NE(got[0].payload.find(R"("type":"room_host")"), std::string::npos);
  EXPECT_EQ(got[1], lg("room_link.host state=pending mode=shared teams=0"));
  EXPECT_EQ(got[2], lg("room_link.host_dropped reason=malformed"));
}

#else

TEST_F(Variant, ACableLinkIsRefusedWithoutUsingAGeneration) {
  command(kByCable);
  EXPECT_EQ(take(), (Frames{lg("room_link.link_rejected reason=no-cable-support"), ev(linkError("unsupported"))}));
  uint64_t next = 0;
  app().queue().sync([&] { next = app().takeGeneration(); });
  EXPECT_EQ(next, 1u);
}

TEST_F(Variant, HostingControlTeamAndLayoutAreUnsupported) {
  linkLive();
  command(R"({"cmd":"room_host_start"})");
  command(R"({"cmd":"room_host_cancel"})");
  command(R"({"cmd":"room_control","action":"pause"})");
  command(R"({"cmd":"room_team","team_id":"t-1"})");
  command(R"({"cmd":"room_layout","layout":"screen"})");
  EXPECT_EQ(take(), (Frames{ev(opError("host", "unsupported")), ev(opError("host", "unsupported")),
                            ev(opError("control", "unsupported")), ev(opError("host", "unsupported")),
                            ev(opError("layout", "unsupported"))}));
  EXPECT_TRUE(lib().calls().empty());
}

#endif

#if TLPQ_VARIANT_BASE

TEST_F(Variant, CompanionRequestsAreUnsupportedAndOffersNeverReachTheParent) {
  tlpq_session* s = linkLive();
  command(R"({"cmd":"room_profile","display_name":"Ana"})");
  command(R"({"cmd":"room_accept","offer":7,"scopes":["mic","speaker"]})");
  command(R"({"cmd":"room_decline","offer":7})");
  testing::DoubleEvent offered;
  offered.kind = TLPQ_EVENT_OFFERED;
  offered.offer = 7;
  offered.expiresInS = 30;
  libraryEmits(offered);
  EXPECT_EQ(take(), (Frames{ev(opError("profile", "unsupported")), ev(opError("accept", "unsupported")),
                            ev(opError("decline", "unsupported"))}));
  // Without the companion entry points a leave is a plain close.
  command(R"({"cmd":"room_leave"})");
  EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall("tlpq_session_close", s)});
}

#endif

}  // namespace
}  // namespace pontiq::app
