#include "pontiq/media/screen/picker_session.h"

#include <gtest/gtest.h>

#include "base/executor.h"
#include "platform/capture/sim_window_capture.h"

namespace pontiq::media {
namespace {

namespace cap = platform::capture;
using Outcome = PickerSession::Outcome;

const cap::ContentFilter kWindow{42, {0, 0, 640, 480}, 1, {}};

class PickerSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<PickerSession> make() { return PickerSession::make(picker, *main, {"com.talvane.desktop"}, {7, 9}); }
  void pick(const std::shared_ptr<PickerSession>& s) {
    s->pick([this](Outcome o) { outcomes.push_back(o); });
  }

  tal::base::VirtualScheduler sched;
  std::unique_ptr<tal::base::VirtualQueue> main = sched.makeQueue("main");
  cap::SimWindowPicker picker;
  std::vector<Outcome> outcomes;
};

TEST_F(PickerSessionTest, APickIsShownOnceOnTheMainThreadAndAnsweredWithTheWindow) {
  auto s = make();
  pick(s);
  EXPECT_EQ(picker.presents(), 0);  // nothing before the main thread runs
  sched.runReady();
  EXPECT_EQ(picker.presents(), 1);  // submitted twice, shown once
  ASSERT_TRUE(picker.configuration());
  EXPECT_EQ(*picker.configuration(), (cap::PickerConfiguration{true, {"com.talvane.desktop"}, {7, 9}, false}));
  EXPECT_TRUE(picker.active());
  EXPECT_EQ(picker.observers(), 1u);

  picker.answer(kWindow);
  EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::picked(kWindow)});
  sched.runReady();
  EXPECT_FALSE(picker.active());
  EXPECT_EQ(picker.observers(), 0u);
}

TEST_F(PickerSessionTest, EachAnswerOfThePickerBecomesItsOutcome) {
  const cap::CaptureError failure{"no", cap::kCaptureErrorDomain, cap::kErrorGrabRefused};
  const struct {
    cap::SimWindowPicker::Answer answer;
    Outcome outcome;
  } kCases[] = {
      {kWindow, Outcome::picked(kWindow)},
      {cap::SimWindowPicker::Cancel{}, Outcome::cancelled()},
      {failure, Outcome::failed(failure)},
  };
  for (const auto& c : kCases) {
    outcomes.clear();
    picker.scriptAnswer(c.answer);
    auto s = make();
    pick(s);
    sched.runReady();
    EXPECT_EQ(outcomes, std::vector<Outcome>{c.outcome});
    EXPECT_FALSE(picker.active());
  }
}

TEST_F(PickerSessionTest, WithdrawnBeforeTheMainThreadRanItIsNeverShown) {
  auto s = make();
  pick(s);
  s->finish(Outcome::cancelled());
  EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::cancelled()});
  sched.runReady();
  EXPECT_EQ(picker.presents(), 0);
  EXPECT_FALSE(picker.active());
}

TEST_F(PickerSessionTest, ALaterAnswerLeavesTheFirstOutcome) {
  auto s = make();
  pick(s);
  sched.runReady();
  picker.answer(kWindow);
  s->pickerDidCancel();  // the picker's cancel after the pick
  s->finish(Outcome::cancelled());
  EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::picked(kWindow)});
  sched.runReady();
  EXPECT_FALSE(picker.active());
}

TEST_F(PickerSessionTest, PickAfterTheOutcomeIsKnownAnswersAtOnce) {
  auto s = make();
  s->finish(Outcome::cancelled());
  pick(s);
  EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::cancelled()});
  sched.runReady();
  EXPECT_EQ(picker.presents(), 0);
}

}  // namespace
}  // namespace pontiq::media
