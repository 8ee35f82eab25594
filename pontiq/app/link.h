#pragma once
// One link to a room, from the parent's `room_link` until it ends: its generation, the session
// holder every caller of the library goes through, the hub the library calls back with, what the
// box said of itself, and a hand-off in progress. Compared by identity. Everything but the
// generation, the hub and the holder is owned by the command queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pontiq/app/library.h"

namespace pontiq::app {

class Link {
 public:
  enum class Phase { connecting, awaitingConnected, live };

  // A taking-over of the room: the old session retires, a new one starts, the link stays.
  struct Handoff {
    bool closedEmitted = false;   // `room_closed` superseded written for the old session
    bool oldClosedSeen = false;   // the library reported the old session superseded
    bool acceptReturned = false;  // the accept call's new session is in the holder
    bool connectedSeen = false;   // the new session reported connected
  };

  Link(uint64_t linkGeneration, std::shared_ptr<LinkHub> linkHub)
      : generation(linkGeneration), hub(std::move(linkHub)), holder(std::make_shared<SessionHolder>()) {}

  const uint64_t generation;
  const std::shared_ptr<LinkHub> hub;
  const std::shared_ptr<SessionHolder> holder;
  Phase phase = Phase::connecting;
  std::string boxID;
  std::string roomName;
  std::string fingerprint;
  bool roles = false;
  // Connected and closed events that came before connect returned, replayed after it.
  std::vector<LibraryEvent> early;
  std::optional<Handoff> handoff;
  tlpq_session* retiring = nullptr;
};

}  // namespace pontiq::app
