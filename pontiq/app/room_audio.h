#pragma once
// What the helper calls of the room-audio bridge's engine. Every call returns at once; the engine
// applies changes on its own queue and reports bridge states through the function it was made with.

#include <cstdint>
#include <optional>

#include "pontiq/core/commands.h"

namespace pontiq::app {

class RoomAudioEngine {
 public:
  virtual ~RoomAudioEngine() = default;
  virtual void update(const core::RoomAudioRequest& request) = 0;
  virtual void setLink(std::optional<uint64_t> generation, bool carries) = 0;
  virtual void setAudioLost(bool lost) = 0;
  virtual void shutdown() = 0;
};

}  // namespace pontiq::app
