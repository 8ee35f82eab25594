// The live helper's link road, hand-offs, displacement and room requests, in process on virtual
// queues with the library double (its companion variant).

#include <chrono>
#include <functional>
#include <thread>

#include "pontiq/app/testing/road_fixture.h"

namespace pontiq::app {
namespace {

using namespace roadtest;
using Frames = std::vector<RawFrame>;

constexpr int64_t kSecond = 1'000'000'000;
const std::string kAccept = R"({"cmd":"room_accept","offer":7,"scopes":["mic","speaker"]})";
const std::string kByBox = R"({"cmd":"room_link","box_id":"box-1","code":"123456","scopes":["mic","speaker"]})";

class Road : public RoadFixture {};

struct CountingPresenter final : ScreenPresenter {
  int stops = 0;
  int keyframes = 0;
  void start(StateHandler, UnitHandler) override {}
  void stop() override { ++stops; }
  void requestKeyframe() override { ++keyframes; }
};

TEST_F(Road, ByBoxIDBeforeAnyBrowseTheRoomIsNotFound) {
  start(false);
  command(kByBox);
  EXPECT_EQ(take(),
            (Frames{lg("room_link.link_failed code=unreachable step=room-not-found"), ev(linkError("unreachable"))}));
  EXPECT_TRUE(resolver->timeouts.empty());
  EXPECT_TRUE(lib().calls().empty());
}

TEST_F(Road, TheWholeRoadByAddress) {
  command(kByAddress);
  EXPECT_EQ(take(), (Frames{ev(progress("info")), lg("room_link.connect_attempt pinned=false https=false"),
                            ev(progress("grant")), ev(progress("connecting"))}));
  EXPECT_EQ(lib().calls(), (std::vector<std::string>{"tlpq_key_external", "tlpq_box_fingerprint", "tlpq_connect"}));
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].baseURL, "http://127.0.0.1:8443");
  EXPECT_EQ(requests[0].certSHA256, std::nullopt);
  libraryEmits(connectedEvent());
  EXPECT_EQ(take(), (Frames{ev(kLinked), lg("room_link.linked room=Blue_Room role=owner")}));
  // The key handle is made once: a second link does not make another.
  command(R"({"cmd":"room_leave"})");
  take();
  lib().reset();
  command(kByAddress);
  EXPECT_EQ(lib().calls(), (std::vector<std::string>{"tlpq_box_fingerprint", "tlpq_connect"}));
}

TEST_F(Road, ByBoxIDOverPinnedHTTPSWithTheExpectedFingerprint) {
  command(R"({"cmd":"room_link","box_id":"box-1","code":"123456","scopes":["mic","speaker"],)"
          R"("expected_fingerprint":")" +
          kPrint + R"("})");
  EXPECT_EQ(take(), (Frames{ev(progress("info")), lg("room_link.connect_attempt pinned=true https=true"),
                            ev(progress("grant")), ev(progress("connecting"))}));
  EXPECT_EQ(resolver->timeouts, std::vector<double>{5});
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].baseURL, "https://box-1.local:8443");
  EXPECT_EQ(requests[0].certSHA256, kPin);
  libraryEmits(connectedEvent(TLPQ_SCOPE_MIC | TLPQ_SCOPE_SPEAKER, 2));
  EXPECT_EQ(take().front().payload, R"({"box_id":"box-1","fingerprint":")" + kPrint +
                                        R"(","role":"companion","roles":true,"room_name":"Blue Room",)"
                                        R"("scopes":["mic","speaker"],"type":"room_linked"})");
}

// Every failing step: its log line and its code, and whether the library was asked to connect.
TEST_F(Road, EachFailingStepReportsItsCodeOnce) {
  struct Case {
    std::string name;
    std::string line;
    std::function<void(Road&)> setUp;
    Frames want;
  };
  const auto failed = [](const std::string& code, const std::string& step) {
    return Frames{ev(progress("info")), lg("room_link.link_failed code=" + code + " step=" + step),
                  ev(linkError(code))};
  };
  const std::string otherBox = R"({"box_id":"box-2","room_name":"Red Room"})";
  const Case cases[] = {
      {"resolve", kByBox, [](Road& t) { t.resolver->answer.reset(); }, failed("unreachable", "resolve")},
      {"resolved host that is no host", kByBox, [](Road& t) { t.resolver->answer->host = "a/b@c"; },
       failed("unreachable", "resolve")},
      {"info rate-limited", kByAddress,
       [](Road& t) {
         t.http->answer(kAddressInfoURL, platform::net::HttpAnswer{429, {{"retry-after", "30"}}, {}, false});
       },
       Frames{ev(progress("info")), lg("room_link.link_failed code=rate-limited step=info"),
              ev(R"({"code":"rate-limited","op":"link","retry_after":30,"type":"room_error"})")}},
      {"info untrusted", kByBox,
       [](Road& t) {
         t.http->answer("https://box-1.local:8443/api/pontiq/info",
                        std::unexpected(platform::net::HttpFailure::untrusted));
       },
       failed("untrusted", "info")},
      {"box id differs", kByBox,
       [otherBox](Road& t) {
         t.http->answer("https://box-1.local:8443/api/pontiq/info",
                        platform::net::HttpAnswer{200, {}, bytes(otherBox), false});
       },
       failed("protocol", "box-id-differs-from-advert")},
      {"fingerprint refused", kByAddress, [](Road&) { lib().setStatus("tlpq_box_fingerprint", TLPQ_BOX_REFUSED); },
       failed("code-invalid", "fingerprint")},
      {"fingerprint unreadable", kByAddress, [](Road&) { lib().setFingerprint("not-a-print"); },
       failed("protocol", "fingerprint-format")},
      {"pin mismatch",
       R"({"cmd":"room_link","address":"127.0.0.1:8443","code":"123456","scopes":["mic"],)"
       R"("expected_fingerprint":")" +
           std::string(32, 'f') + R"("})",
       nullptr, failed("untrusted", "pin-mismatch")},
      {"connect refused", kByAddress, [](Road&) { lib().setStatus("tlpq_connect", TLPQ_BOX_REFUSED); },
       Frames{ev(progress("info")), lg("room_link.connect_attempt pinned=false https=false"), ev(progress("grant")),
              lg("room_link.link_failed code=code-invalid step=connect"), ev(linkError("code-invalid"))}},
      {"key", kByAddress, [](Road&) { lib().setStatus("tlpq_key_external", TLPQ_KEY_UNUSABLE); },
       Frames{lg("room_link.key_failed status=7"), lg("room_link.link_failed code=internal step=key"),
              ev(linkError("internal"))}},
  };
  for (const auto& c : cases) {
    lib().reset();
    start(true);
    resolver->answer = ServiceResolver::Target{"box-1.local.", 8443};
    if (c.setUp) c.setUp(*this);
    command(c.line);
    const auto got = take();
    EXPECT_EQ(got, c.want) << c.name << show(got);
    const auto calls = lib().calls();
    const bool connectAsked = std::find(calls.begin(), calls.end(), "tlpq_connect") != calls.end();
    EXPECT_EQ(connectAsked, c.name == "connect refused") << c.name;
    EXPECT_EQ(app().lifecycle().current(), nullptr) << c.name;
  }
}

TEST_F(Road, ByAddressAnotherBoxIDIsAccepted) {
  http->answer(kAddressInfoURL,
               platform::net::HttpAnswer{200, {}, bytes(R"({"box_id":"box-2","room_name":"Red Room"})"), false});
  command(kByAddress);
  libraryEmits(connectedEvent());
  EXPECT_EQ(take().back(), lg("room_link.linked room=Red_Room role=owner"));
}

TEST_F(Road, ASecondLinkWhileOneIsConnectingIsBusy) {
  resolver->during = [this] { app().queue().sync([this] { app().handle(kByAddress); }); };
  command(kByBox);
  EXPECT_EQ(take(), (Frames{ev(progress("info")), lg("room_link.link_rejected reason=busy"),
                            ev(linkError("bad-request")), lg("room_link.connect_attempt pinned=false https=true"),
                            ev(progress("grant")), ev(progress("connecting"))}));
}

TEST_F(Road, LeaveWhileResolvingOrReadingStopsTheRoadWithoutAnError) {
  const auto leave = [this] { app().queue().sync([this] { app().leave(); }); };
  resolver->during = leave;
  command(kByBox);
  EXPECT_EQ(take(), (Frames{ev(progress("info")), lg("room_link.leave_while_connecting"),
                            lg("room_link.closed reason=left step=resolve"), ev(closed("left"))}));
  EXPECT_TRUE(http->requests().empty());

  // Left while the info is read, and the info then passes every check: stopped after the print.
  resolver->during = nullptr;
  http->answer(kAddressInfoURL, [&](const platform::net::HttpRequest&) -> platform::net::HttpResult {
    leave();
    return platform::net::HttpAnswer{200, {}, bytes(kInfo), false};
  });
  command(kByAddress);
  EXPECT_EQ(take(), (Frames{ev(progress("info")), lg("room_link.leave_while_connecting"),
                            lg("room_link.closed reason=left step=fingerprint"), ev(closed("left"))}));

  // Had a check failed instead, the parent hears the failure (the link was still current).
  http->answer(kAddressInfoURL, [&](const platform::net::HttpRequest&) -> platform::net::HttpResult {
    leave();
    return std::unexpected(platform::net::HttpFailure::unreachable);
  });
  command(kByAddress);
  EXPECT_EQ(take(), (Frames{ev(progress("info")), lg("room_link.leave_while_connecting"),
                            lg("room_link.link_failed code=unreachable step=info"), ev(linkError("unreachable"))}));
  const auto calls = lib().calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tlpq_connect"), 0);
}

TEST_F(Road, ALiveEventBeforeConnectReturnsIsReplayedAfterConnecting) {
  http->answer(kAddressInfoURL, [&](const platform::net::HttpRequest&) -> platform::net::HttpResult {
    app().queue().sync([this] {
      app().libraryEvent(library_events::Connected{TLPQ_SCOPE_MIC | TLPQ_SCOPE_SPEAKER, 1}, 1);
      app().libraryEvent(library_events::Room{1, 0, 0}, 1);  // not kept
    });
    return platform::net::HttpAnswer{200, {}, bytes(kInfo), false};
  });
  command(kByAddress);
  EXPECT_EQ(take(), (Frames{ev(progress("info")), lg("room_link.connect_attempt pinned=false https=false"),
                            ev(progress("grant")), ev(progress("connecting")), ev(kLinked),
                            lg("room_link.linked room=Blue_Room role=owner")}));
}

TEST_F(Road, TheLibraryClosingTheSessionEndsTheLinkWithItsReason) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> detail;
    std::string reason;
    std::string event;
  };
  const Case cases[] = {
      {"reason=released code=owner", "by owner 0123456789abcdef0123456789abcdef", "released",
       R"({"detail":"by owner …","reason":"released","type":"room_closed"})"},
      {"reason=kaboom", std::nullopt, "transport-closed", closed("transport-closed")},
      {"reason=left", std::nullopt, "transport-closed", closed("transport-closed")},
      {std::nullopt, std::nullopt, "transport-closed", closed("transport-closed")},
      {"superseded", std::nullopt, "superseded", closed("superseded")},
  };
  for (const auto& c : cases) {
    tlpq_session* s = linkLive();
    libraryEmits(closedEvent(c.text, c.detail), s);
    EXPECT_EQ(take(), (Frames{lg("room_link.closed reason=" + c.reason), ev(c.event)})) << c.reason;
    EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall("tlpq_session_close", s)});
    EXPECT_EQ(app().lifecycle().current(), nullptr);
  }
}

TEST_F(Road, LeaveSaysGoodbyeAndOnlyOnce) {
  tlpq_session* s = linkLive();
  command(R"({"cmd":"room_leave"})");
  command(R"({"cmd":"room_leave"})");
  EXPECT_EQ(take(), (Frames{lg("room_link.closed reason=left"), ev(closed("left")),
                            lg("room_link.leave_ignored reason=no-link")}));
  EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall("tlpq_session_leave", s)});
}

TEST_F(Road, EventsOfAnOlderGenerationAreDropped) {
  linkLive();
  command(R"({"cmd":"room_leave"})");
  linkLive();
  take();
  app().queue().sync([this] {
    app().libraryEvent(library_events::Room{1, 0, 0}, 1);
    app().libraryEvent(library_events::Closed{"reason=revoked", std::nullopt}, 1);
  });
  EXPECT_TRUE(take().empty());
  app().queue().sync([this] { app().libraryEvent(library_events::Room{1, 0, 4}, 2); });
  EXPECT_EQ(take(), Frames{ev(R"({"audio":"ok","mic":"live","rec":"off","screen":"on-tv","type":"room_state"})")});
}

TEST_F(Road, OffersAreCappedAtTwoMinutes) {
  linkLive();
  for (const uint32_t expires : {600u, 30u}) {
    testing::DoubleEvent e;
    e.kind = TLPQ_EVENT_OFFERED;
    e.offer = 7;
    e.expiresInS = expires;
    libraryEmits(e);
  }
  testing::DoubleEvent withdrawn;
  withdrawn.kind = TLPQ_EVENT_OFFER_WITHDRAWN;
  withdrawn.offer = 7;
  libraryEmits(withdrawn);
  EXPECT_EQ(take(), (Frames{ev(R"({"expires_in_s":120,"offer":7,"type":"room_offered"})"),
                            ev(R"({"expires_in_s":30,"offer":7,"type":"room_offered"})"),
                            ev(R"({"offer":7,"type":"room_offer_withdrawn"})")}));
}

// ---- Hand-offs ----

class Handoff : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    old = linkLive();
  }
  void acceptQueued() {
    app().queue().sync([this] { app().handle(kAccept); });
  }
  tlpq_session* newSession() { return remember(lib().lastSession()); }
  void expectOneSupersededThenLinked() {
    EXPECT_EQ(take(),
              (Frames{ev(closed("superseded")), ev(kLinked), lg("room_link.linked room=Blue_Room role=owner")}));
    EXPECT_NE(app().lifecycle().current(), nullptr);
    const auto calls = lib().calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), sessionCall("tlpq_session_close", old)), 1);
  }
  tlpq_session* old = nullptr;
};

TEST_F(Handoff, AcceptReturnsThenConnectedThenTheOldSessionRetires) {
  command(kAccept);
  EXPECT_EQ(take(), Frames{ev(closed("superseded"))});
  // Until the new session connects, requests that need a live link wait.
  command(R"({"cmd":"room_profile","display_name":"Ana"})");
  EXPECT_EQ(take(),
            (Frames{lg("room_link.profile_rejected reason=no-live-link"), ev(opError("profile", "bad-request"))}));
  tlpq_session* next = newSession();
  ASSERT_NE(next, old);
  libraryEmits(connectedEvent(), next);
  libraryEmits(closedEvent("reason=superseded"), old);
  EXPECT_EQ(take(), (Frames{ev(kLinked), lg("room_link.linked room=Blue_Room role=owner")}));
  EXPECT_EQ(lib().calls(), (std::vector<std::string>{sessionCall("tlpq_session_accept_room", old),
                                                     sessionCall("tlpq_session_close", old)}));
  // The link goes on with the new session.
  command(R"({"cmd":"room_profile","display_name":null})");
  EXPECT_EQ(lib().calls().back(), sessionCall("tlpq_session_set_display_name", next));
}

TEST_F(Handoff, SupersededCloseThenAcceptReturnsThenConnected) {
  acceptQueued();
  lib().emit(old, closedEvent("reason=superseded"));
  settle();
  EXPECT_EQ(lib().calls(), (std::vector<std::string>{sessionCall("tlpq_session_accept_room", old),
                                                     sessionCall("tlpq_session_close", old)}));
  libraryEmits(connectedEvent(), newSession());
  expectOneSupersededThenLinked();
}

TEST_F(Handoff, ConnectedBeforeTheAcceptCallsResultThenTheOldSessionRetires) {
  acceptQueued();
  app().queue().async([this] {
    app().libraryEvent(library_events::Connected{TLPQ_SCOPE_MIC | TLPQ_SCOPE_SPEAKER, 1}, 1);
  });
  settle();
  libraryEmits(closedEvent("reason=superseded"), old);
  expectOneSupersededThenLinked();
}

TEST_F(Handoff, AcceptTwiceTheSecondIsRefusedAndTheFirstCompletes) {
  acceptQueued();
  acceptQueued();
  settle();
  EXPECT_EQ(take(), (Frames{ev(opError("accept", "bad-request")), ev(closed("superseded"))}));
  libraryEmits(connectedEvent(), newSession());
  libraryEmits(closedEvent("reason=superseded"), old);
  EXPECT_EQ(take(), (Frames{ev(kLinked), lg("room_link.linked room=Blue_Room role=owner")}));
}

TEST_F(Handoff, AcceptFailingAfterTheOldSessionWasSupersededEndsTheLink) {
  lib().setStatus("tlpq_session_accept_room", TLPQ_BOX_UNREACHABLE);
  acceptQueued();
  lib().emit(old, closedEvent("reason=superseded"));
  settle();
  EXPECT_EQ(take(), (Frames{ev(opError("accept", "unreachable")), lg("room_link.closed reason=superseded"),
                            ev(closed("superseded"))}));
  EXPECT_EQ(app().lifecycle().current(), nullptr);
}

TEST_F(Handoff, AcceptOrDeclineFailingLeavesTheLinkAsItWas) {
  lib().setStatus("tlpq_session_accept_room", TLPQ_BOX_REFUSED);
  lib().setStatus("tlpq_session_decline_room", TLPQ_BOX_PROTOCOL);
  command(kAccept);
  command(R"({"cmd":"room_decline","offer":7})");
  EXPECT_EQ(take(), (Frames{ev(opError("accept", "no-offer")), ev(opError("decline", "protocol"))}));
  lib().reset();
  command(R"({"cmd":"room_decline","offer":8})");
  command(R"({"cmd":"room_profile","display_name":null})");
  EXPECT_EQ(take(), Frames{lg("room_link.profile shown=false status=0")});
  EXPECT_EQ(lib().calls(), (std::vector<std::string>{sessionCall("tlpq_session_decline_room", old),
                                                     sessionCall("tlpq_session_set_display_name", old)}));
}

TEST_F(Handoff, TheLinkEndingWhileTheAcceptCallRunsClosesBothSessionsSilently) {
  acceptQueued();
  app().queue().async([this] { app().leave(); });  // runs after the call, before its result
  settle();
  EXPECT_EQ(take(), (Frames{lg("room_link.closed reason=left"), ev(closed("left"))}));
  EXPECT_EQ(lib().openSessions(), 0u);
}

TEST_F(Handoff, PresentingCarriesOverToTheNewSessionOnceTheHandoffIsDone) {
  auto presenter = std::make_shared<CountingPresenter>();
  HelperAppTestAccess::setPresenter(app(), presenter);
  HelperAppTestAccess::presenting(app());
  command(kAccept);
  tlpq_session* next = newSession();
  EXPECT_EQ(presenter->keyframes, 0);
  libraryEmits(connectedEvent(), next);
  libraryEmits(closedEvent("reason=superseded"), old);
  EXPECT_EQ(lib().calls(), (std::vector<std::string>{sessionCall("tlpq_session_accept_room", old),
                                                     sessionCall("tlpq_session_present", next),
                                                     sessionCall("tlpq_session_close", old)}));
  EXPECT_EQ(presenter->keyframes, 1);
}

// ---- Displacement and the stop of presenting ----

class Presenting : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    session = linkLive();
    HelperAppTestAccess::setPresenter(app(), presenter);
    HelperAppTestAccess::presenting(app());
  }
  void screen(uint32_t flags) {
    libraryEmits(roomEvent(flags));
    take();
  }
  std::shared_ptr<CountingPresenter> presenter = std::make_shared<CountingPresenter>();
  tlpq_session* session = nullptr;
  static constexpr uint32_t kOff = 0, kOnTV = 4;
};

TEST_F(Presenting, TheTelevisionShowingSomethingElseStopsPresentingAfterTwoSeconds) {
  sched.runFor(kSecond * 3 / 2);
  screen(kOff);
  EXPECT_FALSE(HelperAppTestAccess::displacedTimerSet(app()));  // too soon after presenting began
  sched.runFor(kSecond);
  screen(kOff);
  EXPECT_TRUE(HelperAppTestAccess::displacedTimerSet(app()));
  screen(kOnTV);
  EXPECT_FALSE(HelperAppTestAccess::displacedTimerSet(app()));
  sched.runFor(3 * kSecond);
  settle();
  EXPECT_TRUE(take().empty());

  screen(kOff);
  sched.runFor(2 * kSecond);
  settle();
  EXPECT_EQ(take(), (Frames{lg("room_link.present_replaced inferred=true"),
                            ev(R"({"state":"replaced","type":"room_present_state"})")}));
  EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall("tlpq_session_present", session)});
  EXPECT_EQ(presenter->stops, 1);
}

TEST_F(Presenting, ATimerOfAnEarlierRunDoesNothing) {
  sched.runFor(3 * kSecond);
  screen(kOff);
  ++HelperAppTestAccess::presentToken(app());  // presenting was stopped and started again meanwhile
  sched.runFor(2 * kSecond);
  settle();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(presenter->stops, 0);
}

TEST_F(Presenting, TheBoxEndingThePresentationAsksNothingOfIt) {
  testing::DoubleEvent e;
  e.kind = TLPQ_EVENT_PRESENTING_REPLACED;
  libraryEmits(e);
  EXPECT_EQ(take(), (Frames{lg("room_link.present_replaced inferred=false"),
                            ev(R"({"state":"replaced","type":"room_present_state"})")}));
  EXPECT_TRUE(lib().calls().empty());
  EXPECT_EQ(presenter->stops, 1);
}

TEST_F(Presenting, StopByTheParentReleasesTheTelevisionOnlyWhilePresenting) {
  command(R"({"cmd":"room_present","on":false})");
  command(R"({"cmd":"room_present","on":false})");
  EXPECT_EQ(take(), (Frames{ev(R"({"state":"stopped","type":"room_present_state"})"),
                            ev(R"({"state":"stopped","type":"room_present_state"})")}));
  EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall("tlpq_session_present", session)});
  EXPECT_EQ(app().gate().armed(), 0u);
}

TEST_F(Presenting, TheLinkEndingStopsTheRunSilently) {
  app().gate().arm(HelperAppTestAccess::presentToken(app()));
  libraryEmits(closedEvent("reason=revoked"));
  EXPECT_EQ(take(), (Frames{lg("room_link.closed reason=revoked"), ev(closed("revoked"))}));
  EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall("tlpq_session_close", session)});
  EXPECT_EQ(presenter->stops, 1);
  EXPECT_EQ(app().gate().armed(), 0u);
}

TEST(PresentGate, UnitsPassOnlyForTheArmedRunOnceItFlows) {
  PresentGate gate;
  int told = 0;
  gate.arm(3);
  EXPECT_FALSE(gate.passes(3));
  gate.startFlowing(2, [&] { ++told; });  // an older run
  gate.startFlowing(3, [&] { ++told; });
  gate.startFlowing(3, [&] { ++told; });  // the box is told once per run
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(gate.passes(3));
  EXPECT_FALSE(gate.passes(2));
  gate.closeFor(2);  // the late end of an older run leaves this one alone
  EXPECT_TRUE(gate.passes(3));
  gate.closeFor(3);
  EXPECT_FALSE(gate.passes(3));
  EXPECT_FALSE(gate.passes(0));
}

// ---- Room requests on a library with companions and nothing more ----

TEST_F(Road, ChirpOfABoxThatIsNotVisibleOrDoesNotResolve) {
  command(R"({"cmd":"room_chirp","box_id":"box-9"})");
  resolver->answer.reset();
  command(R"({"cmd":"room_chirp","box_id":"box-1"})");
  EXPECT_EQ(take(), (Frames{lg("room_link.chirp outcome=unreachable status=0"),
                            lg("room_link.chirp outcome=unreachable status=0")}));
}

TEST_F(Road, AChirpAnsweredAutoLinkOffIsRecordedForItsAppearanceOnly) {
  const std::string chirpURL = "https://box-1.local:8443/api/pontiq/chirp";
  const auto autoLinkOff = platform::net::HttpAnswer{409, {}, bytes(R"({"error":"auto-link-off"})"), false};
  ASSERT_TRUE(app().browser()->room("box-1")->autoLink);
  http->answer(chirpURL, autoLinkOff);
  command(R"({"cmd":"room_chirp","box_id":"box-1"})");
  EXPECT_EQ(take(), (Frames{lg("room_link.chirp outcome=auto-link-off status=409"),
                            ev(R"({"auto_link":false,"box_id":"box-1","cable":true,"https":true,"room":"Blue Room",)"
                               R"("type":"room_found"})")}));
  EXPECT_FALSE(app().browser()->room("box-1")->autoLink);
  EXPECT_EQ(http->requests().back().certSHA256, kPin);

  // The box went and came back while the chirp was under way: the answer belongs to an appearance
  // that is over, and the new appearance keeps what its own read says.
  http->answer(chirpURL, [&](const platform::net::HttpRequest&) -> platform::net::HttpResult {
    dnssd->setResults(kRoomType, {});
    dnssd->setResults(kRoomType, {boxOneAdvert()});
    return autoLinkOff;
  });
  command(R"({"cmd":"room_chirp","box_id":"box-1"})");
  const auto got = take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), ev(R"({"auto_link":true,"box_id":"box-1","cable":true,"https":true,"room":"Blue Room",)"
                           R"("type":"room_found"})"))
      << show(got);
  EXPECT_TRUE(app().browser()->room("box-1")->autoLink);
}

TEST_F(Road, ProfileHostAndLayoutRequests) {
  command(R"({"cmd":"room_profile","display_name":"Ana"})");
  command(R"({"cmd":"room_host_start"})");
  command(R"({"cmd":"room_control","action":"pause"})");
  command(R"({"cmd":"room_layout","layout":"screen-faces"})");
  EXPECT_EQ(take(), (Frames{lg("room_link.profile_rejected reason=no-live-link"), ev(opError("profile", "bad-request")),
                            ev(opError("host", "unsupported")), ev(opError("control", "unsupported")),
                            ev(opError("layout", "unsupported"))}));
  tlpq_session* s = linkLive();
  lib().setStatus("tlpq_session_set_display_name", TLPQ_BOX_REFUSED);
  command(R"({"cmd":"room_profile","display_name":"Ana"})");
  EXPECT_EQ(take(), (Frames{ev(opError("profile", "bad-request")), lg("room_link.profile shown=true status=5")}));
  EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall("tlpq_session_set_display_name", s)});
}

TEST_F(Road, AcceptAndDeclineNeedALiveLink) {
  command(kAccept);
  command(R"({"cmd":"room_decline","offer":7})");
  command(R"({"cmd":"room_present","on":true})");
  EXPECT_EQ(take(), (Frames{lg("room_link.accept_rejected reason=no-live-link"), ev(opError("accept", "bad-request")),
                            lg("room_link.decline_rejected reason=no-live-link"), ev(opError("decline", "bad-request")),
                            ev(opError("present", "bad-request"))}));
}

TEST_F(Road, HostStateIsCheckedBeforeItReachesTheParent) {
  app().queue().sync([this] {
    app().hostState(std::nullopt);
    app().hostState("[]");
    app().hostState(R"({"state":"signed-in","mode":"team","user_code":"ABCD-EFGH","teams":[{"id":"t","name":"T"}]})");
  });
  const auto f = take();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], lg("room_link.host_dropped reason=malformed"));
  EXPECT_EQ(f[1], lg("room_link.host_dropped reason=malformed"));
  EXPECT_EQ(f[2].type, 2);
  EXPECT_EQ(f[3], lg("room_link.host state=signed-in mode=team teams=1"));
}

// ---- Shutdown ----

TEST_F(Road, ShutdownWithALiveLinkClosesWithoutGoodbyeOrRoomClosed) {
  tlpq_session* s = linkLive();
  auto presenter = std::make_shared<CountingPresenter>();
  HelperAppTestAccess::setPresenter(app(), presenter);
  HelperAppTestAccess::presenting(app());
  app().gate().arm(HelperAppTestAccess::presentToken(app()) + 1);
  sched.runFor(3 * kSecond);
  libraryEmits(roomEvent(0));  // the television shows something else: the displacement timer runs
  take();
  ASSERT_TRUE(HelperAppTestAccess::displacedTimerSet(app()));
  app().drainForShutdown("signal-15");
  EXPECT_EQ(take(), Frames{lg("room_link.shutdown reason=signal-15")});
  EXPECT_EQ(lib().calls(), std::vector<std::string>{sessionCall("tlpq_session_close", s)});
  EXPECT_EQ(app().gate().armed(), 0u);
  EXPECT_EQ(presenter->stops, 1);
  EXPECT_FALSE(HelperAppTestAccess::displacedTimerSet(app()));
}

// ---- On real queues: connect blocks the link queue while the parent goes on ----

TEST(RoadOnThreads, LeaveWhileConnectBlocksEndsAfterTheGoodbyeAndRefusesANewLinkUntilThen) {
  auto& lib = testing::LibraryDouble::instance();
  lib.reset();
  Output out;
  auto http = std::make_shared<platform::net::SimHttpClient>();
  http->answer(kAddressInfoURL,
               platform::net::HttpAnswer{200, {}, std::vector<uint8_t>(kInfo.begin(), kInfo.end()), false});
  HelperEnvironment env;
  env.outputFd = out.fd();
  env.exit = [](int) {};
  env.roadServices = [http] {
    LinkRoadServices road;
    road.http = http;
    return road;
  };
  HelperApp app(core::HelperOptions{}, env);
  app.queue().sync([&] { app.sayHello(); });
  const size_t hello = out.frames().size();
  const auto since = [&] {
    const auto all = out.frames();
    return Frames(all.begin() + static_cast<std::ptrdiff_t>(hello), all.end());
  };
  const auto waitFor = [&](const RawFrame& f) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto all = since();
      if (std::find(all.begin(), all.end(), f) != all.end()) return true;
      std::this_thread::yield();
    }
    return false;
  };

  lib.hold("tlpq_connect");
  app.queue().sync([&] { app.handle(kByAddress); });
  ASSERT_TRUE(lib.waitHeld("tlpq_connect", std::chrono::seconds(10)));
  app.queue().sync([&] {
    app.handle(R"({"cmd":"room_leave"})");
    app.handle(kByAddress);
  });
  lib.release("tlpq_connect");
  ASSERT_TRUE(waitFor(ev(closed("left"))));
  app.queue().sync([&] { app.handle(kByAddress); });  // the goodbye is over: admitted
  ASSERT_TRUE(waitFor(ev(progress("connecting"))));
  // The grant and the connect attempt's line come from two queues: their order is not fixed.
  Frames seen;
  for (const auto& f : since()) {
    if (f != ev(progress("grant")) && f != lg("room_link.connect_attempt pinned=false https=false")) seen.push_back(f);
  }
  EXPECT_EQ(seen, (Frames{ev(progress("info")), lg("room_link.leave_while_connecting"),
                          lg("room_link.link_rejected reason=busy"), ev(linkError("bad-request")),
                          lg("room_link.closed reason=left step=connect"), ev(closed("left")), ev(progress("info")),
                          ev(progress("connecting"))}));
  const auto calls = lib.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("tlpq_session_leave"); }),
            1);
  app.drainForShutdown("test-end");
  lib.reset();
}

}  // namespace
}  // namespace pontiq::app
