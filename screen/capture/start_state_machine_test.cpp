#include "screen/capture/start_state_machine.h"

#include <gtest/gtest.h>

namespace tal::screen {
namespace {

using SSM = StartStateMachine;
using State = SSM::State;

TEST(StartStateMachine, StatesInOrder) {
  EXPECT_EQ(SSM::allCases.size(), 5u);
  for (size_t i = 0; i + 1 < SSM::allCases.size(); ++i) EXPECT_EQ(SSM::next(SSM::allCases[i]), SSM::allCases[i + 1]);
  EXPECT_FALSE(SSM::next(State::capturing));
  for (const auto s : SSM::allCases) EXPECT_EQ(SSM::state(SSM::rawValue(s)), s);
  EXPECT_FALSE(SSM::state("Permission"));
  EXPECT_EQ(SSM::waitingFor(State::capturing), "nothing \u2014 capture is running");
  EXPECT_EQ(SSM::waitingFor(State::firstFrameArrived), "the first COMPLETE frame from ScreenCaptureKit");
}

TEST(StartStateMachine, TransitionErrors) {
  SSM m;
  EXPECT_EQ(m.advance(State::shareableContent, 1).error().description(), "start state machine: advance before begin");
  ASSERT_TRUE(m.begin(1));
  EXPECT_EQ(m.begin(2).error().description(), "start state machine: begin called twice");
  ASSERT_TRUE(m.advance(State::shareableContent, 2));
  const auto skip = m.advance(State::firstFrameArrived, 3);
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error(),
            (SSM::TransitionError{SSM::TransitionError::Illegal{State::shareableContent, State::firstFrameArrived}}));
  EXPECT_EQ(skip.error().description(),
            "start state machine: illegal transition shareableContent \u2192 firstFrameArrived");
  EXPECT_FALSE(m.advance(State::permission, 3));

  const auto f = m.fail("no display", 4);
  EXPECT_EQ(f.state, State::shareableContent);
  EXPECT_EQ(m.advance(State::streamConfigured, 5).error().description(),
            "start state machine: already failed (shareableContent)");
  EXPECT_EQ(m.fail("another", 9), f);
}

TEST(StartStateMachine, FailureBeforeBegin) {
  SSM m;
  const auto f = m.fail("Screen Recording not granted", 123);
  EXPECT_EQ(f, (SSM::Failure{State::permission, 0.0, 0.0, "Screen Recording not granted"}));
  EXPECT_EQ(f.description(),
            "start FAILED in state `permission` after 0.0 ms in state (0.0 ms since start): waiting for the Screen "
            "Recording TCC preflight (CGPreflightScreenCaptureAccess) to report granted \u2014 Screen Recording not "
            "granted");
  // A failure before any transition does not prevent begin, but nothing advances after it.
  EXPECT_TRUE(m.begin(200));
  EXPECT_FALSE(m.advance(State::shareableContent, 300));
}

TEST(StartStateMachine, LogLinesAndDurations) {
  SSM m;
  ASSERT_TRUE(m.begin(1'000'000'000));
  const auto granted = m.advance(State::shareableContent, 1'250'000'000, "Screen Recording granted");
  ASSERT_TRUE(granted);
  EXPECT_EQ(m.logLine(m.transitions()[0]), "start: \u2192 permission (+0.0 ms)");
  EXPECT_EQ(
      m.logLine(*granted),
      "start: \u2192 shareableContent (permission took 250.0 ms, +250.0 ms total) \u2014 Screen Recording granted");
  const auto configured = m.advance(State::streamConfigured, 1'300'000'000);
  EXPECT_EQ(m.logLine(*configured), "start: \u2192 streamConfigured (shareableContent took 50.0 ms, +300.0 ms total)");
  // A transition that is not in the record logs like a first one.
  EXPECT_EQ(m.logLine(SSM::Transition{State::capturing, 5, "x"}), "start: \u2192 capturing (+0.0 ms) \u2014 x");

  ASSERT_TRUE(m.advance(State::firstFrameArrived, 1'400'000'000));
  auto waiting = m.durations(1'900'000'000);
  ASSERT_EQ(waiting.size(), 4u);
  EXPECT_EQ(waiting.back(), (std::pair<State, double>{State::firstFrameArrived, 500.0}));
  EXPECT_FALSE(m.isCapturing());

  ASSERT_TRUE(m.advance(State::capturing, 1'450'000'000));
  EXPECT_TRUE(m.isCapturing());
  EXPECT_EQ(m.current(), State::capturing);
  EXPECT_EQ(m.beganAtNs(), 1'000'000'000u);
  const auto done = m.durations(9'000'000'000);
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[0], (std::pair<State, double>{State::permission, 250.0}));
  EXPECT_EQ(done[3], (std::pair<State, double>{State::firstFrameArrived, 50.0}));
  EXPECT_FALSE(m.advance(State::capturing, 2));
  m.fail("late", 10);
  EXPECT_FALSE(m.isCapturing());
}

TEST(StartStateMachine, EarlierHostTimesGiveNegativeMilliseconds) {
  EXPECT_EQ(SSM::msPublic(1'000'000'000, 1'250'000'000), -250.0);
  SSM m;
  ASSERT_TRUE(m.begin(2'000'000'000));
  const auto t = m.advance(State::shareableContent, 1'999'000'000);
  EXPECT_EQ(m.logLine(*t), "start: \u2192 shareableContent (permission took -1.0 ms, +-1.0 ms total)");
  EXPECT_EQ(m.fail("x", 1'998'500'000).msInState, -0.5);
}

}  // namespace
}  // namespace tal::screen
