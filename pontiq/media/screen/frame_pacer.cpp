#include "pontiq/media/screen/frame_pacer.h"

namespace pontiq::media {

bool FramePacer::keyframeDue(uint64_t now) const {
  return (now - *lastKeyframeNs) + keyframeMarginNs >= keyframeEveryNs;
}

bool FramePacer::idle(uint64_t now) const {
  return now - *lastEncodeNs >= repeatAfterNs;
}

bool FramePacer::frame(uint64_t now) {
  lastEncodeNs = now;
  if (keyframeWanted || !lastKeyframeNs || keyframeDue(now)) {
    lastKeyframeNs = now;
    keyframeWanted = false;
    return true;
  }
  return false;
}

std::optional<bool> FramePacer::tick(uint64_t now) {
  if (!lastEncodeNs) return std::nullopt;  // nothing to send again yet; a wanted keyframe waits
  bool due = keyframeWanted || !lastKeyframeNs || keyframeDue(now);
  if (!due && !idle(now)) return std::nullopt;
  lastEncodeNs = now;
  if (due) {
    lastKeyframeNs = now;
    keyframeWanted = false;
    return true;
  }
  return false;
}

}  // namespace pontiq::media
