#pragma once
// The room-audio engine of a live helper: the sound server's devices, the installed room-audio
// helper service, timers on real queues.

#include <memory>

#include "pontiq/app/helper_app.h"

namespace pontiq::app {

std::unique_ptr<RoomAudioEngine> makeLiveRoomAudioEngine(RoomAudioParts parts);

}  // namespace pontiq::app
