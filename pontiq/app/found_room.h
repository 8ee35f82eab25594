#pragma once
// One DNS-SD sighting of a room box, and, in the browser's found rooms, the box as reported.

#include <cstdint>
#include <optional>
#include <string>

#include "pontiq/core/advert.h"

namespace pontiq::app {

struct FoundRoom {
  core::RoomAdvert advert;
  std::string name;  // service instance name
  std::string type;
  std::string domain;
  uint32_t interfaceIndex = 0;  // 0 when the result names none
  // The interface it came on; the cable exchange binds to it by this name.
  std::optional<std::string> interfaceName;
  bool cable = false;
  bool autoLink = false;
  uint64_t appearance = 0;  // the box's current auto-link token; 0 when none
  bool operator==(const FoundRoom&) const = default;
};

}  // namespace pontiq::app
