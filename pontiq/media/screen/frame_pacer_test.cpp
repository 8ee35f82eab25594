#include "pontiq/media/screen/frame_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontiq::media {
namespace {

constexpr uint64_t kMs = 1'000'000;

// One moment of a timeline: a new frame, a tick, or a keyframe request, at a time in ms, with
// what the pacer answers: "key", "plain", or "none" (a tick that encodes nothing).
struct Step {
  char kind;  // 'f' frame, 't' tick, 'w' keyframe wanted
  uint64_t ms;
  const char* answer;
};

std::string answerOf(std::optional<bool> a) {
  return !a ? "none" : *a ? "key" : "plain";
}

void play(const std::vector<Step>& steps) {
  FramePacer pacer;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.kind << " at " << s.ms << " ms");
    switch (s.kind) {
      case 'f':
        EXPECT_EQ(answerOf(pacer.frame(s.ms * kMs)), s.answer);
        break;
      case 't':
        EXPECT_EQ(answerOf(pacer.tick(s.ms * kMs)), s.answer);
        break;
      case 'w':
        pacer.keyframeWanted = true;
        break;
    }
  }
}

// Frames every 33 ms from 0 (and ticks every 100 ms when asked) up to `until`: the times of the
// keyframes, and of the ticks that encoded anything.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> flow(bool withTicks, uint64_t until) {
  FramePacer pacer;
  std::vector<uint64_t> keyframes;
  std::vector<uint64_t> tickEncodes;
  for (uint64_t t = 0; t <= until; ++t) {
    if (t % 33 == 0 && pacer.frame(t * kMs)) keyframes.push_back(t);
    if (withTicks && t % 100 == 0 && t > 0) {
      auto a = pacer.tick(t * kMs);
      if (a) tickEncodes.push_back(t);
      if (a.value_or(false)) keyframes.push_back(t);
    }
  }
  return {keyframes, tickEncodes};
}

TEST(FramePacerTest, Timelines) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a static picture: sent again every 500 ms, a keyframe every 1.8 s",
       {{'f', 0, "key"},      {'t', 100, "none"},   {'t', 200, "none"},   {'t', 300, "none"},   {'t', 400, "none"},
        {'t', 500, "plain"},  {'t', 600, "none"},   {'t', 900, "none"},   {'t', 1000, "plain"}, {'t', 1400, "none"},
        {'t', 1500, "plain"}, {'t', 1600, "none"},  {'t', 1700, "none"},  {'t', 1800, "key"},   {'t', 1900, "none"},
        {'t', 2200, "none"},  {'t', 2300, "plain"}, {'t', 2800, "plain"}, {'t', 3300, "plain"}, {'t', 3400, "none"},
        {'t', 3500, "none"},  {'t', 3600, "key"}}},
      {"exactly 500 ms is idle",
       {{'f', 0, "key"}, {'t', 499, "none"}, {'t', 500, "plain"}, {'t', 999, "none"}, {'t', 1000, "plain"}}},
      {"exactly 1,800 ms is due, for frames and ticks",
       {{'f', 0, "key"}, {'f', 1799, "plain"}, {'f', 1800, "key"}, {'f', 3599, "plain"}, {'t', 3600, "key"}}},
      {"ticks before the first encode keep the first keyframe wanted",
       {{'t', 0, "none"}, {'t', 100, "none"}, {'t', 5000, "none"}, {'f', 5001, "key"}, {'f', 5034, "plain"}}},
      {"a request is served by the tick when it comes first",
       {{'f', 0, "key"}, {'f', 33, "plain"}, {'w', 40, ""}, {'t', 41, "key"}, {'f', 66, "plain"}}},
      {"a request is served by the frame when it comes first",
       {{'f', 0, "key"}, {'t', 100, "none"}, {'w', 120, ""}, {'f', 132, "key"}, {'t', 200, "none"}}},
      {"a pending request is served even 1 ms after the last encode",
       {{'f', 0, "key"}, {'f', 1000, "plain"}, {'w', 1000, ""}, {'t', 1001, "key"}, {'t', 1002, "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.steps);
  }
}

TEST(FramePacerTest, FramesEvery33Ms) {
  // Frames alone: a keyframe at 0, then at the first frame at or after 1,800 ms since the last.
  auto [keyframes, tickEncodes] = flow(false, 4000);
  EXPECT_EQ(keyframes, (std::vector<uint64_t>{0, 1815, 3630}));
  // With ticks too, whichever comes first at 1,800 ms makes it; the session is never idle.
  auto [withTicks, ticksThatEncoded] = flow(true, 4000);
  EXPECT_EQ(withTicks, (std::vector<uint64_t>{0, 1800, 3600}));
  EXPECT_EQ(ticksThatEncoded, (std::vector<uint64_t>{1800, 3600}));
}

}  // namespace
}  // namespace pontiq::media
