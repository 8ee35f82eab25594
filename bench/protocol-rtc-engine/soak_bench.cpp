// One hour of a meeting on virtual time: the client presents its screen and the box sends its
// camera, both 1080p30 (the media tests' clip, looped and restarted at its keyframe on request),
// with a data-channel message each second, over a network that loses 10 % of the datagrams,
// reorders some, and drops the link entirely for 10 s every four minutes. Every frame either
// side hands out goes to FFmpeg as an application would feed it (AV_EF_EXPLODE), and the heap in
// use is sampled just before each drop and a minute after it.
//
// Counters: frames handed out and decoded on each side, frames that failed to decode (0 is the
// goal), drops survived, and the heap: before the first drop, the largest growth from before a
// drop to a minute after it, and at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/engine_pair.h"
#include "protocol/rtc/engine/testing/video_decoder.h"

namespace {

using namespace talpontiq::rtc;
using testing::ReceivedVideo;
using testing::SimEnginePair;

constexpr int64_t kMs = kNanosPerMilli;
constexpr int64_t kSecond = kNanosPerSecond;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kFirstDrop = 120 * kSecond;
constexpr int64_t kDropEvery = 240 * kSecond;
constexpr int64_t kDropLength = 10 * kSecond;
constexpr int64_t kSettle = 60 * kSecond;  // after a drop ends, before the heap is sampled again
constexpr int64_t kFrame = 33 * kMs;

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Receiving {
  ReceivedVideo video;
  uint64_t handedOut = 0, decoded = 0, failed = 0;
  uint64_t messages = 0;

  // Takes what the side reported since the last call, so nothing piles up outside the engine.
  void take(testing::EngineEnd& side, size_t& keyframeRequests) {
    for (const auto& e : side.events) {
      if (const auto* f = std::get_if<rtc_event::MediaData>(&e)) {
        if (f->kind != MediaKind::Video) continue;
        ++handedOut;
        const auto r = video.feed(*f);
        decoded += r == ReceivedVideo::Result::Decoded;
        failed += r == ReceivedVideo::Result::Failed;
      } else if (std::holds_alternative<rtc_event::KeyframeRequest>(e)) {
        ++keyframeRequests;
      } else if (std::holds_alternative<rtc_event::ChannelData>(e)) {
        ++messages;
      }
    }
    side.events.clear();
  }
};

void BM_EngineSoakOneHour(benchmark::State& state) {
  for (auto _ : state) {
    SimEnginePair pair(testing::clientConfig(), testing::boxConfig(),
                       testing::LinkConditions{.loss = 0.10,
                                               .reorder = 0.05,
                                               .delayNanos = 20 * kMs,
                                               .jitterNanos = 5 * kMs,
                                               .reorderNanos = 15 * kMs,
                                               .seed = 7});
    if (!pair.runUntil([&] { return pair.client().connected() && pair.box().connected() && pair.client().channel(); },
                       30 * kSecond)) {
      state.SkipWithError("the engines did not connect");
      return;
    }
    const ChannelId channel = *pair.client().channel();
    const auto& units = testing::fixtureAccessUnits();
    const auto mids = pair.mids();
    Receiving atBox, atClient;
    size_t screenRequests = 0, cameraRequests = 0, screenSeen = 0, cameraSeen = 0;
    size_t screenAt = 0, cameraAt = 0;  // positions in the clip
    uint64_t messagesSent = 0;
    const std::vector<uint8_t> message(200, 0x5a);

    const Instant start = pair.now();
    size_t heapFirst = 0, worstGrowth = 0, drops = 0;
    size_t heapBefore = 0;
    Instant nextDrop = start + kFirstDrop, dropEnds = 0, sampleAfter = 0, nextMessage = start;
    bool alive = true;
    for (uint64_t i = 0; pair.now() - start < kHour; ++i) {
      const Instant now = pair.now();
      if (now >= nextDrop) {
        heapBefore = heapInUse();
        if (drops == 0) heapFirst = heapBefore;
        pair.network().setCutAll(true);
        dropEnds = now + kDropLength;
        nextDrop += kDropEvery;
        ++drops;
      }
      if (dropEnds && now >= dropEnds) {
        pair.network().setCutAll(false);
        dropEnds = 0;
        sampleAfter = now + kSettle;
      }
      if (sampleAfter && now >= sampleAfter) {
        const size_t after = heapInUse();
        worstGrowth = std::max(worstGrowth, after > heapBefore ? after - heapBefore : 0);
        sampleAfter = 0;
      }
      // A keyframe request restarts the clip at its keyframe.
      if (screenRequests > screenSeen) screenAt = 0;
      if (cameraRequests > cameraSeen) cameraAt = 0;
      screenSeen = screenRequests;
      cameraSeen = cameraRequests;
      const MediaTime t{i * 3000, 90000};
      (void)pair.client().rtc->writer(mids.screen)->write(102, now, t, units[screenAt++ % units.size()].bytes);
      (void)pair.box().rtc->writer(mids.camera)->write(102, now, t, units[cameraAt++ % units.size()].bytes);
      if (now >= nextMessage) {
        messagesSent += pair.client().rtc->channelWrite(channel, message).value_or(false);
        nextMessage += kSecond;
      }
      pair.drainBoth();
      pair.advance(kFrame);
      atBox.take(pair.box(), cameraRequests);
      atClient.take(pair.client(), screenRequests);
      if (!pair.client().rtc->isAlive() || !pair.box().rtc->isAlive()) {
        alive = false;
        break;
      }
    }
    const size_t heapEnd = heapInUse();
    state.counters["drops"] = static_cast<double>(drops);
    state.counters["box_frames_handed_out"] = static_cast<double>(atBox.handedOut);
    state.counters["box_frames_decoded"] = static_cast<double>(atBox.decoded);
    state.counters["box_frames_failed"] = static_cast<double>(atBox.failed);
    state.counters["client_frames_handed_out"] = static_cast<double>(atClient.handedOut);
    state.counters["client_frames_decoded"] = static_cast<double>(atClient.decoded);
    state.counters["client_frames_failed"] = static_cast<double>(atClient.failed);
    state.counters["keyframe_requests"] = static_cast<double>(screenRequests + cameraRequests);
    state.counters["messages_sent"] = static_cast<double>(messagesSent);
    state.counters["messages_received"] = static_cast<double>(atBox.messages);
    state.counters["heap_before_first_drop_MB"] = static_cast<double>(heapFirst) / 1e6;
    state.counters["heap_worst_growth_over_a_drop_MB"] = static_cast<double>(worstGrowth) / 1e6;
    state.counters["heap_at_end_MB"] = static_cast<double>(heapEnd) / 1e6;
    if (!alive) state.SkipWithError("an engine ended during the soak");
    if (atBox.failed + atClient.failed > 0) state.SkipWithError("a handed-out frame did not decode");
  }
}
BENCHMARK(BM_EngineSoakOneHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
