#include "pontiq/media/screen/screen_presenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/executor.h"
#include "platform/capture/sim_window_capture.h"
#include "platform/video/scripted_compression.h"
#include "platform/windows/sim_window_list.h"

namespace pontiq::media {
namespace {

namespace cap = platform::capture;
using tal::base::kNanosPerMilli;

TEST(PresentSize, FittingKeepsTheAspectWithinTheMaximumAndEvenSides) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double w, h;
    PresentSize want;
  } kCases[] = {
      {2880, 1800, {1728, 1080}},
      {3840, 2160, {1920, 1080}},
      {1001, 601, {1000, 600}},
      {4000, 100, {1920, 48}},
      {1, 1, {2, 2}},
      {3, 3, {2, 2}},
      {inf, 600, {2, 2}},
      {nan, 600, {2, 2}},
      {800, nan, {2, 2}},
      {800, 1, {2, 2}},
      {1280, 720, {1280, 720}},
      {5, 1000, {4, 1000}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PresentSize::fitting(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
  EXPECT_EQ(PresentSize::fitting(2880, 1800).description(), "1728x1080");
}

TEST(PresentState, RawValuesRoundTripAndOnlyTheLiveStatesAreNotTerminal) {
  for (const char* word : {"picking", "presenting", "stopped", "cancelled", "replaced", "denied", "failed"}) {
    const auto state = presentStateFrom(word);
    ASSERT_TRUE(state) << word;
    EXPECT_EQ(rawValue(*state), word);
    EXPECT_EQ(isTerminal(*state), std::string(word) != "picking" && std::string(word) != "presenting");
  }
  EXPECT_FALSE(presentStateFrom("Picking"));
  EXPECT_FALSE(presentStateFrom(""));
}

TEST(ScreenPresenterConfiguration, TheStreamCapturesAt30FramesIn420vWithTheCursor) {
  const auto c = ScreenPresenter::streamConfiguration({1728, 1080});
  cap::StreamConfiguration want;
  want.width = 1728;
  want.height = 1080;
  want.minimumFrameIntervalValue = 1;
  want.minimumFrameIntervalTimescale = 30;
  want.pixelFormat = platform::video::PixelFormat::k420v;
  want.colorMatrix = platform::video::ColorMatrix::kITU_R_709;
  want.colorSpace = cap::ColorSpace::sRGB;
  want.scalesToFit = true;
  want.preservesAspectRatio = true;
  want.captureResolution = cap::CaptureResolution::best;
  want.ignoreShadowsSingleWindow = true;
  want.showsCursor = true;
  want.capturesAudio = false;
  want.queueDepth = 5;
  EXPECT_EQ(c, want);
}

TEST(ScreenPresenterWindows, TheWindowsOfTheExcludedProcessesInListOrder) {
  platform::windows::SimWindowList list;
  const auto a = list.open({.pid = 10});
  list.open({.pid = 11});
  const auto c = list.open({.pid = 12});
  list.unmap(c);                                                               // off screen windows count too
  list.insertRecord({{std::string(platform::windows::kWindowOwnerPID), 10}});  // no number
  list.insertRecord({{std::string(platform::windows::kWindowOwnerPID), "10"},
                     {std::string(platform::windows::kWindowNumber), 5}});  // pid not a number
  EXPECT_EQ(ScreenPresenter::windowIDs(&list, {10, 12}), (std::vector<int64_t>{c, a}));
  EXPECT_TRUE(ScreenPresenter::windowIDs(&list, {}).empty());
  list.setFailing(true);
  EXPECT_TRUE(ScreenPresenter::windowIDs(&list, {10}).empty());
}

const cap::ContentFilter kRetinaWindow{42, {100, 100, 1440, 900}, 2, {}};
const cap::CaptureError kDeclined{"declined", cap::kStreamErrorDomain, cap::kErrorUserDeclined};
const cap::CaptureError kUserStopped{"stopped", cap::kStreamErrorDomain, cap::kErrorUserStopped};
const cap::CaptureError kGone{"gone", cap::kCaptureErrorDomain, cap::kErrorWindowGone};

struct Unit {
  std::vector<uint8_t> bytes;
  bool keyframe;
};

class PresenterTest : public ::testing::Test {
 public:
  PresenterTest() {
    ownWindow = windows->open({.pid = 4242});
    build();
  }
  // A fresh presenter over the current capture and compression.
  void build() {
    PresenterServices services;
    services.capture = capture;
    services.windows = windows;
    services.compression = compression;
    services.main = main.get();
    services.queue = queue;
    services.clock = [this] { return static_cast<uint64_t>(sched.now()); };
    presenter = ScreenPresenter::make(
        {"com.talvane.desktop"}, {4242, 1}, [this](const std::string& l) { logs.push_back(l); }, services);
  }
  ~PresenterTest() override {
    presenter->stop();
    sched.runFor(kNanosPerMilli);
  }

  void start(std::vector<PresentState>& into) {
    presenter->start([&into](PresentState s) { into.push_back(s); },
                     [this](std::span<const uint8_t> b, bool k) {
                       units.push_back({{b.begin(), b.end()}, k});
                     });
  }
  void run() { sched.runFor(kNanosPerMilli); }
  // Picks the window and lets the capture start.
  std::shared_ptr<cap::SimCaptureStream> presentWindow(const cap::ContentFilter& f = kRetinaWindow) {
    start(states);
    run();
    capture->sim().answer(f);
    run();
    return capture->lastStream();
  }
  std::shared_ptr<platform::video::ScriptedCompressionSession> encoder() {
    const auto s = compression->sessions();
    return s.empty() ? nullptr : s.back();
  }

  tal::base::VirtualScheduler sched;
  std::unique_ptr<tal::base::VirtualQueue> main = sched.makeQueue("main");
  std::shared_ptr<tal::base::VirtualQueue> queue = sched.makeQueue(ScreenPresenter::queueLabel);
  std::shared_ptr<cap::SimWindowCapture> capture = std::make_shared<cap::SimWindowCapture>();
  std::shared_ptr<platform::windows::SimWindowList> windows = std::make_shared<platform::windows::SimWindowList>();
  std::shared_ptr<platform::video::ScriptedCompressionBackend> compression =
      std::make_shared<platform::video::ScriptedCompressionBackend>();
  std::shared_ptr<ScreenPresenter> presenter;
  uint32_t ownWindow = 0;
  std::vector<PresentState> states;
  std::vector<PresentState> again;  // a second start's states
  std::vector<std::string> logs;
  std::vector<Unit> units;
};

TEST_F(PresenterTest, APickedWindowIsCapturedEncodedAndDeliveredAsUnits) {
  start(states);
  run();
  EXPECT_EQ(states, std::vector<PresentState>{PresentState::picking});
  ASSERT_TRUE(capture->sim().configuration());
  EXPECT_EQ(capture->sim().configuration()->excludedBundleIDs, std::vector<std::string>{"com.talvane.desktop"});
  EXPECT_EQ(capture->sim().configuration()->excludedWindowIDs, std::vector<int64_t>{ownWindow});

  capture->sim().answer(kRetinaWindow);
  run();
  const auto stream = capture->lastStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->filter(), kRetinaWindow);
  EXPECT_EQ(stream->configuration(), ScreenPresenter::streamConfiguration({1728, 1080}));
  EXPECT_TRUE(stream->running());
  EXPECT_EQ(states, (std::vector<PresentState>{PresentState::picking, PresentState::presenting}));
  EXPECT_EQ(logs, std::vector<std::string>{"room_link.present_started width=1728 height=1080"});

  stream->deliver(cap::FrameStatus::idle);             // nothing new on screen
  stream->deliver(cap::FrameStatus::complete, false);  // not a valid sample
  run();
  ASSERT_TRUE(encoder());
  EXPECT_EQ(encoder()->encodeCalls(), 0u);
  stream->deliver();
  run();
  ASSERT_EQ(encoder()->encodeCalls(), 1u);
  EXPECT_EQ(encoder()->waiting().front().buffer->width(), 1728);
  ASSERT_TRUE(encoder()->emitSample());
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_EQ((std::vector<uint8_t>(units[0].bytes.begin(), units[0].bytes.begin() + 4)),
            (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST_F(PresenterTest, FramesBeforeTheCaptureStartedWaitAsTheNewestOne) {
  start(states);
  run();
  capture->deliverEvery(33 * kNanosPerMilli);
  capture->sim().answer(kRetinaWindow);
  run();
  ASSERT_TRUE(encoder());
  sched.runFor(100 * kNanosPerMilli);
  EXPECT_GE(encoder()->encodeCalls(), 3u);  // every complete frame goes to the encoder
  capture->deliverEvery(std::nullopt);
}

TEST_F(PresenterTest, ASecondStartWhileARunGoesOnIsIgnored) {
  start(states);
  start(again);
  run();
  EXPECT_EQ(states, std::vector<PresentState>{PresentState::picking});
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(logs, std::vector<std::string>{"room_link.present_start_ignored reason=already-active"});
  EXPECT_EQ(capture->sim().presents(), 1);
}

TEST_F(PresenterTest, StopWhilePickingWithdrawsThePickerAndIgnoresItsLateAnswer) {
  start(states);
  run();
  EXPECT_TRUE(capture->sim().active());
  presenter->stop();
  run();
  EXPECT_EQ(states, (std::vector<PresentState>{PresentState::picking, PresentState::stopped}));
  EXPECT_FALSE(capture->sim().active());
  EXPECT_EQ(capture->sim().observers(), 0u);
  capture->sim().answer(kRetinaWindow);  // too late: nobody listens
  run();
  EXPECT_TRUE(capture->streams().empty());
  presenter->stop();  // a second stop ends nothing
  run();
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(logs, std::vector<std::string>{"room_link.present_ended state=stopped reason=stop"});
}

TEST_F(PresenterTest, EachFailureEndsTheRunWithItsStateAndReason) {
  using Setup = std::function<void(PresenterTest&)>;
  const struct {
    const char* name;
    Setup before;  // before the pick
    std::optional<cap::SimWindowPicker::Answer> answer;
    Setup after;  // once the capture runs
    PresentState state;
    std::string reason;
  } kCases[] = {
      {"user cancels", nullptr, cap::SimWindowPicker::Cancel{}, nullptr, PresentState::cancelled, "picker-cancelled"},
      {"picker declined", nullptr, kDeclined, nullptr, PresentState::denied,
       "picker-domain-talvane.capture.stream-code--3801"},
      {"picker fails", nullptr, cap::CaptureError{"grab", cap::kCaptureErrorDomain, cap::kErrorGrabRefused}, nullptr,
       PresentState::failed, "picker-domain-talvane.capture-code-3"},
      {"-3801 of another domain", nullptr, cap::CaptureError{"x", "other", cap::kErrorUserDeclined}, nullptr,
       PresentState::failed, "picker-domain-other-code--3801"},
      {"capture declined", [](PresenterTest& t) { t.capture->failStart(kDeclined); }, kRetinaWindow, nullptr,
       PresentState::denied, "start-capture-domain-talvane.capture.stream-code--3801"},
      {"capture fails", [](PresenterTest& t) { t.capture->failStart(kGone); }, kRetinaWindow, nullptr,
       PresentState::failed, "start-capture-domain-talvane.capture-code-4"},
      {"output refused", [](PresenterTest& t) { t.capture->failAddOutput(kGone); }, kRetinaWindow, nullptr,
       PresentState::failed, "add-output-domain-talvane.capture-code-4"},
      {"user stops sharing", nullptr, kRetinaWindow,
       [](PresenterTest& t) { t.capture->lastStream()->stopWithError(kUserStopped); }, PresentState::stopped,
       "stream-domain-talvane.capture.stream-code--3817"},
      {"window goes away", nullptr, kRetinaWindow,
       [](PresenterTest& t) { t.capture->lastStream()->stopWithError(kGone); }, PresentState::failed,
       "stream-domain-talvane.capture-code-4"},
      {"no encoder", [](PresenterTest& t) { t.compression->createStatus = -12908; }, kRetinaWindow, nullptr,
       PresentState::failed, "encoder-create-VTCompressionSessionCreate-failed---12908"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    presenter->stop();
    run();
    capture = std::make_shared<cap::SimWindowCapture>();
    compression = std::make_shared<platform::video::ScriptedCompressionBackend>();
    build();
    states.clear();
    logs.clear();
    if (c.before) c.before(*this);
    start(states);
    run();
    capture->sim().answer(*c.answer);
    run();
    if (c.after) {
      c.after(*this);
      run();
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), c.state);
    EXPECT_EQ(std::count_if(states.begin(), states.end(), [](PresentState s) { return isTerminal(s); }), 1);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "room_link.present_ended state=" + std::string(rawValue(c.state)) + " reason=" + c.reason);
    if (const auto stream = capture->lastStream()) {
      EXPECT_FALSE(stream->running());
      EXPECT_FALSE(stream->hasOutput());
    }
    presenter->stop();  // after the end: nothing more
    run();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("room_link.present_ended"); }),
              1);
  }
}

TEST_F(PresenterTest, AKeyframeRequestBeforeThePickDoesNothingAndWhilePresentingEncodesAtOnce) {
  start(states);
  run();
  presenter->requestKeyframe();
  run();
  EXPECT_TRUE(compression->sessions().empty());
  capture->sim().answer(kRetinaWindow);
  run();
  const auto stream = capture->lastStream();
  stream->deliver();
  run();
  ASSERT_TRUE(encoder()->emitSample());
  sched.runFor(500 * kNanosPerMilli);  // the tick may repeat the picture; its units are not keyframes
  while (encoder()->emitSample()) {
  }
  const size_t before = encoder()->encodeCalls();
  presenter->requestKeyframe();
  run();
  ASSERT_EQ(encoder()->encodeCalls(), before + 1);
  EXPECT_TRUE(encoder()->waiting().back().options.forceKeyFrame);
}

TEST_F(PresenterTest, StopClosesTheGateAtOnceAndANewStartGetsAGateOfItsOwn) {
  auto stream = presentWindow();
  stream->deliver();
  run();
  auto firstEncoder = encoder();
  presenter->stop();  // the unit still in the encoder must not arrive
  EXPECT_TRUE(firstEncoder->emitSample());
  EXPECT_TRUE(units.empty());
  run();
  EXPECT_EQ(states.back(), PresentState::stopped);
  EXPECT_FALSE(stream->running());

  start(again);
  run();
  capture->sim().answer(kRetinaWindow);
  run();
  EXPECT_EQ(again, (std::vector<PresentState>{PresentState::picking, PresentState::presenting}));
  capture->lastStream()->deliver();
  run();
  ASSERT_TRUE(encoder()->emitSample());
  EXPECT_EQ(units.size(), 1u);
  EXPECT_EQ(states.size(), 3u);  // the first run's handler heard nothing of the second
}

}  // namespace
}  // namespace pontiq::media
