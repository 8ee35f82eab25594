// Presenting requests on the live helper: the presenter on the scripted picker, capture and
// compressor, the gate in front of the library double, and the states the parent hears.

#include "pontiq/app/testing/road_fixture.h"

namespace pontiq::app {
namespace {

using namespace roadtest;
using Frames = std::vector<RawFrame>;
namespace cap = platform::capture;

const std::string kOn = R"({"cmd":"room_present","on":true})";
const std::string kOff = R"({"cmd":"room_present","on":false})";
const cap::ContentFilter kWindow{77, {0, 0, 1280, 720}, 1, {}};

RawFrame state(const std::string& s) {
  return ev(R"({"state":")" + s + R"(","type":"room_present_state"})");
}

class PresentRequests : public RoadFixture {
 public:
  void SetUp() override {
    RoadFixture::SetUp();
    session = linkLive();
  }
  // The user picks the window and the capture starts.
  void pick() {
    capture->sim().answer(kWindow);
    settle();
  }
  // A captured picture goes to the encoder, which gives its unit back.
  void frameEncoded() {
    capture->lastStream()->deliver();
    settle();
    ASSERT_FALSE(compression->sessions().empty());
    ASSERT_TRUE(compression->sessions().back()->emitSample());
  }
  static int firstNalType(const std::vector<uint8_t>& annexB) { return annexB.size() > 4 ? annexB[4] & 0x1f : -1; }
  std::vector<std::string> logsOf(const Frames& frames, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      if (f.type == 3 && f.payload.starts_with(prefix)) out.push_back(f.payload);
    }
    return out;
  }

  tlpq_session* session = nullptr;
};

TEST_F(PresentRequests, WithoutALiveLinkTheRequestIsBad) {
  command(R"({"cmd":"room_leave"})");
  take();
  lib().reset();
  command(kOn);
  EXPECT_EQ(take(), Frames{ev(opError("present", "bad-request"))});
  EXPECT_EQ(capture->sim().presents(), 0);
}

TEST_F(PresentRequests, PickingThenPresentingTellsTheBoxOnceAndUnitsFlowFromAKeyframe) {
  command(kOn);
  EXPECT_EQ(take(), Frames{state("picking")});
  ASSERT_TRUE(capture->sim().configuration());
  EXPECT_EQ(capture->sim().configuration()->excludedBundleIDs, std::vector<std::string>{"com.talvane.desktop"});

  pick();
  const auto f = take();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back(), state("presenting"));
  EXPECT_EQ(logsOf(f, "room_link.present_started"),
            std::vector<std::string>{"room_link.present_started width=1280 height=720"});
  EXPECT_EQ(lib().presentFlags(), std::vector<bool>{true});

  frameEncoded();
  frameEncoded();
  const auto units = lib().screenUnits();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].session, lib().sessionId(session));
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_EQ(firstNalType(units[0].bytes), 7);  // the sequence parameter set leads
  EXPECT_FALSE(units[1].keyframe);
  EXPECT_EQ(lib().presentFlags(), std::vector<bool>{true});  // once per run
}

TEST_F(PresentRequests, AUnitTheLibraryCannotQueueAsksForAKeyframe) {
  command(kOn);
  pick();
  frameEncoded();
  lib().setStatus("tlpq_session_send_screen", TLPQ_BUFFER_TOO_SMALL);
  frameEncoded();  // refused
  settle();
  const auto encoder = compression->sessions().back();
  ASSERT_FALSE(encoder->waiting().empty());
  EXPECT_TRUE(encoder->waiting().back().options.forceKeyFrame);
}

TEST_F(PresentRequests, NoUnitReachesTheLibraryBeforePresentingOrAfterAStop) {
  command(kOn);
  pick();
  capture->lastStream()->deliver();
  settle();
  const auto encoder = compression->sessions().back();
  command(kOff);  // the unit still in the encoder is dropped
  EXPECT_TRUE(encoder->emitSample());
  EXPECT_TRUE(lib().screenUnits().empty());
  EXPECT_EQ(lib().presentFlags(), (std::vector<bool>{true, false}));
}

TEST_F(PresentRequests, OffStopsTheRunAndReleasesTheTelevisionOnce) {
  command(kOn);
  pick();
  take();
  command(kOff);
  const auto f = take();
  EXPECT_EQ(f.front(), state("stopped"));
  EXPECT_EQ(logsOf(f, "room_link.present_ended"),
            std::vector<std::string>{"room_link.present_ended state=stopped reason=stop"});
  // The presenter's own stopped comes afterwards with a stale token: no second event.
  EXPECT_EQ(std::count(f.begin(), f.end(), state("stopped")), 1);
  EXPECT_EQ(lib().presentFlags(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(capture->lastStream()->running());
}

TEST_F(PresentRequests, OffWithNothingPresentedAnswersStoppedAndAsksNothing) {
  command(kOff);
  EXPECT_EQ(take(), Frames{state("stopped")});
  EXPECT_TRUE(lib().calls().empty());
}

TEST_F(PresentRequests, StopWhilePickingWithdrawsThePickerAndANewRunIsLeftAlone) {
  command(kOn);
  command(kOff);
  const auto f = take();
  EXPECT_EQ(f.front(), state("picking"));
  EXPECT_EQ(std::count(f.begin(), f.end(), state("stopped")), 1);
  EXPECT_FALSE(capture->sim().active());
  EXPECT_TRUE(lib().presentFlags().empty());

  command(kOn);  // a new run; the old run's late answer changes nothing
  capture->sim().answer(kWindow);
  settle();
  EXPECT_EQ(take(),
            (Frames{state("picking"), lg("room_link.present_started width=1280 height=720"), state("presenting")}));
  EXPECT_EQ(capture->streams().size(), 1u);
  EXPECT_EQ(lib().presentFlags(), std::vector<bool>{true});
}

TEST_F(PresentRequests, OnTwiceRepeatsTheStateWithoutASecondPicker) {
  command(kOn);
  take();
  command(kOn);
  EXPECT_EQ(take(), Frames{state("picking")});
  pick();
  take();
  command(kOn);
  EXPECT_EQ(take(), Frames{state("presenting")});
  EXPECT_EQ(capture->sim().presents(), 1);
}

TEST_F(PresentRequests, OnTwiceBeforeTheFirstStateWritesNothingMore) {
  app().queue().sync([&] {
    app().handle(kOn);
    app().handle(kOn);
  });
  EXPECT_TRUE(take().empty());
  settle();
  EXPECT_EQ(take(), Frames{state("picking")});
}

TEST_F(PresentRequests, TheRunsOwnEndsReachTheParentAndReleaseTheTelevisionOnlyAfterPresenting) {
  const cap::CaptureError declined{"declined", cap::kStreamErrorDomain, cap::kErrorUserDeclined};
  const cap::CaptureError gone{"gone", cap::kCaptureErrorDomain, cap::kErrorWindowGone};
  const struct {
    const char* name;
    std::function<void(PresentRequests&)> end;
    std::string state;
    std::vector<bool> presents;
  } kCases[] = {
      {"cancelled at the picker",
       [](PresentRequests& t) { t.capture->sim().answer(cap::SimWindowPicker::Cancel{}); },
       "cancelled",
       {}},
      {"declined at the picker", [&](PresentRequests& t) { t.capture->sim().answer(declined); }, "denied", {}},
      {"the window goes away",
       [&](PresentRequests& t) {
         t.pick();
         t.capture->lastStream()->stopWithError(gone);
       },
       "failed",
       {true, false}},
      {"the user stops sharing",
       [&](PresentRequests& t) {
         t.pick();
         t.capture->lastStream()->stopWithError({"stop", cap::kStreamErrorDomain, cap::kErrorUserStopped});
       },
       "stopped",
       {true, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    lib().reset();
    command(kOn);
    take();
    c.end(*this);
    settle();
    const auto f = take();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), state(c.state));
    EXPECT_EQ(lib().presentFlags(), c.presents);
    EXPECT_EQ(app().gate().armed(), 0u);
  }
}

TEST_F(PresentRequests, TheLinkEndingWhilePresentingSaysNothingOfThePresentation) {
  command(kOn);
  pick();
  take();
  lib().reset();
  libraryEmits(closedEvent("reason=revoked"));
  const auto f = take();
  EXPECT_EQ(std::count_if(f.begin(), f.end(),
                          [](const RawFrame& r) { return r.payload.find("room_present_state") != std::string::npos; }),
            0);
  EXPECT_TRUE(lib().presentFlags().empty());
  EXPECT_FALSE(capture->lastStream()->running());
}

TEST_F(PresentRequests, ShutdownStopsTheRun) {
  command(kOn);
  pick();
  take();
  app().drainForShutdown("test");
  settle();
  EXPECT_FALSE(capture->lastStream()->running());
  EXPECT_EQ(app().gate().armed(), 0u);
}

}  // namespace
}  // namespace pontiq::app
