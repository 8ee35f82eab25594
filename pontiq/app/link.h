#pragma once
// One link to a room, from the parent's `room_link` until it ends: its generation, the session
// holder every caller of the library goes through, the hub the library calls back with, and a
// session being retired by a hand-off. Owned by the command queue.

#include <cstdint>
#include <memory>

#include "pontiq/app/library.h"

namespace pontiq::app {

class Link {
 public:
  Link(uint64_t linkGeneration, std::shared_ptr<LinkHub> linkHub)
      : generation(linkGeneration), hub(std::move(linkHub)), holder(std::make_shared<SessionHolder>()) {}

  const uint64_t generation;
  const std::shared_ptr<LinkHub> hub;
  const std::shared_ptr<SessionHolder> holder;
  tlpq_session* retiring = nullptr;
};

}  // namespace pontiq::app
