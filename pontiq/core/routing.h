#pragma once
// Which room-audio paths run: one pure decision from seven facts, and the two small rules that
// feed the link's facts.

#include <cstdint>
#include <vector>

#include "pontiq/core/words.h"

namespace pontiq::core {

struct RoomAudioRoutingInputs {
  bool bridge = false;     // the parent's last request asked for the bridge
  bool attached = false;   // the shared audio region is held
  bool wantRoom = false;   // the parent's last request chose the route room
  bool link = false;       // the current link carries room audio
  bool audioLost = false;  // the room reports its audio as lost
  bool micIO = false;      // an application uses the virtual microphone
  bool speakerIO = false;  // an application plays into the virtual speaker
  bool operator==(const RoomAudioRoutingInputs&) const = default;
};

struct RoomAudioRouting {
  RoomAudioBridgeState state = RoomAudioBridgeState::off;
  RoomAudioPath mic = RoomAudioPath::none;
  RoomAudioPath speaker = RoomAudioPath::none;
  bool tap = false;
  bool operator==(const RoomAudioRouting&) const = default;
};

struct RoomAudioBridgeStatus {
  RoomAudioBridgeState state = RoomAudioBridgeState::off;
  bool micInUse = false;
  bool speakerInUse = false;
  bool tap = false;
  static const RoomAudioBridgeStatus off;
  bool operator==(const RoomAudioBridgeStatus&) const = default;
};
inline const RoomAudioBridgeStatus RoomAudioBridgeStatus::off{};

RoomAudioRouting routeRoomAudio(const RoomAudioRoutingInputs& in);
bool linkCarriesRoomAudio(RoomRole role, const std::vector<RoomScope>& scopes);
bool roomAudioLost(uint32_t flags);

}  // namespace pontiq::core
