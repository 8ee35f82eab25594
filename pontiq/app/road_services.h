#pragma once
// What the link road and the chirp reach outside the helper and the library: the service resolve,
// the box's USB cable interfaces, the info read over that cable, and HTTP to a box. Tests script
// them; the live ones sit on the same DNS-SD, sysfs and sockets as the room browser.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/net/http_exchange.h"
#include "pontiq/app/cable_contact.h"
#include "pontiq/app/found_room.h"
#include "pontiq/app/resolver.h"

namespace pontiq::app {

struct LinkRoadServices {
  // Block their caller (the link or the chirp queue).
  std::function<std::optional<ServiceResolver::Target>(const FoundRoom&, double timeout)> resolve;
  std::function<CableInfoFetch::Outcome(const std::string& interfaceName, int port,
                                        const std::optional<std::string>& certSHA256, double timeout)>
      cableInfo;
  std::function<std::set<std::string>()> cableInterfaces;
  std::shared_ptr<platform::net::HttpClient> http;
};

LinkRoadServices liveLinkRoadServices();

}  // namespace pontiq::app
