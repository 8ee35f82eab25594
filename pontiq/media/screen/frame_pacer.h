#pragma once
// When to encode while presenting: a new frame is always encoded (as a keyframe when one is due or
// wanted); on the periodic tick the last picture is sent again after 500 ms without an encode, and
// a keyframe is made once 1.8 s have passed since the last one. Times are the session's monotonic
// nanoseconds; the pacer owns no clock.

#include <cstdint>
#include <optional>

namespace pontiq::media {

struct FramePacer {
  uint64_t repeatAfterNs = 500'000'000;
  uint64_t keyframeEveryNs = 2'000'000'000;
  uint64_t keyframeMarginNs = 200'000'000;
  std::optional<uint64_t> lastEncodeNs;
  std::optional<uint64_t> lastKeyframeNs;
  bool keyframeWanted = true;

  // A frame is encoded at now: whether it must be a keyframe.
  bool frame(uint64_t now);
  // A tick at now: none (encode nothing), false (the last frame again), true (again, as a keyframe).
  std::optional<bool> tick(uint64_t now);

 private:
  bool keyframeDue(uint64_t now) const;
  bool idle(uint64_t now) const;
};

}  // namespace pontiq::media
