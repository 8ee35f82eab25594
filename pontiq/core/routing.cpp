#include "pontiq/core/routing.h"

#include <algorithm>

namespace pontiq::core {

RoomAudioRouting routeRoomAudio(const RoomAudioRoutingInputs& in) {
  if (!in.bridge) return {RoomAudioBridgeState::off, RoomAudioPath::none, RoomAudioPath::none, false};
  if (!in.attached) {
    return {RoomAudioBridgeState::unavailable, RoomAudioPath::none, RoomAudioPath::none, false};
  }
  const bool roomActive = in.wantRoom && in.link && !in.audioLost;
  RoomAudioRouting r;
  r.state = roomActive ? RoomAudioBridgeState::room : RoomAudioBridgeState::laptop;
  r.mic = !in.micIO ? RoomAudioPath::none : roomActive ? RoomAudioPath::room : RoomAudioPath::laptop;
  // The virtual speaker goes to the room only while the virtual microphone is in use as well.
  r.speaker = !in.speakerIO              ? RoomAudioPath::none
              : (roomActive && in.micIO) ? RoomAudioPath::room
                                         : RoomAudioPath::laptop;
  r.tap = roomActive && in.micIO && !in.speakerIO;
  return r;
}

bool linkCarriesRoomAudio(RoomRole role, const std::vector<RoomScope>& scopes) {
  if (role != RoomRole::owner) return false;
  const auto has = [&](RoomScope s) { return std::find(scopes.begin(), scopes.end(), s) != scopes.end(); };
  return has(RoomScope::mic) && has(RoomScope::speaker);
}

bool roomAudioLost(uint32_t flags) {
  return (flags & 2u) != 0;
}

}  // namespace pontiq::core
