#pragma once
// Finds the room boxes this machine can reach and tells the parent: DNS-SD browsing for the room
// service, one sighting per box (the USB cable preferred), room_found / room_lost as boxes come and
// go, room_browse_state as browsing starts, stops or fails, and once per appearance of a box whether
// it allows auto-linking. All state lives on the command queue; the auto-link reads block a queue of
// their own and hop back to record their answers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "platform/dnssd/service_discovery.h"
#include "platform/netif/path_monitor.h"
#include "pontiq/app/found_room.h"
#include "pontiq/app/resolver.h"
#include "pontiq/core/auto_link.h"
#include "pontiq/core/box_info.h"
#include "pontiq/core/browse_control.h"
#include "pontiq/core/events.h"

namespace pontiq::app {

inline constexpr double kAutoLinkInfoTimeoutSeconds = 10;

// What the browser reaches outside itself.
struct RoomBrowserServices {
  std::shared_ptr<platform::dnssd::ServiceDiscovery> dnssd;
  std::shared_ptr<platform::netif::PathMonitors> paths;
  // Names of the interfaces that lead to a box's USB device; runs on the command queue.
  std::function<std::set<std::string>()> cableInterfaces;
  // Both block the auto-link queue.
  std::function<std::optional<ServiceResolver::Target>(const FoundRoom&, double timeout)> resolve;
  std::function<core::BoxInfoResult(const std::string& baseURL, const std::optional<std::string>& pin, double timeout)>
      fetchInfo;
  // Absent: a queue with a thread of its own.
  std::shared_ptr<tal::base::SerialQueue> infoQueue;
};

// "posix-N", "dns-N", "tls-N" or "other".
std::string errorSlug(const platform::dnssd::NetworkError& e);

class RoomBrowser : public std::enable_shared_from_this<RoomBrowser> {
 public:
  using Emit = std::function<void(const core::RoomEvent&)>;
  using Log = std::function<void(std::string_view)>;

  static std::shared_ptr<RoomBrowser> make(tal::base::SerialQueue& queue, Emit emit, Log log,
                                           RoomBrowserServices services);
  ~RoomBrowser();
  RoomBrowser(const RoomBrowser&) = delete;
  RoomBrowser& operator=(const RoomBrowser&) = delete;

  // On the queue.
  void start();
  void stop();
  std::optional<FoundRoom> room(const std::string& boxID) const;
  // An auto-link answer learnt elsewhere (a chirp): stored and reported only while the box's
  // appearance is the one it was learnt for.
  void recordAutoLinkAnswer(const std::string& boxID, uint64_t token, bool answer);

 private:
  RoomBrowser(tal::base::SerialQueue& queue, Emit emit, Log log, RoomBrowserServices services);
  void apply(const std::vector<core::BrowseControl::Action>& actions);
  void makeBrowser(uint64_t generation);
  void handleState(const platform::dnssd::BrowserState& state, uint64_t generation);
  void handleResults(const std::vector<platform::dnssd::ServiceResult>& results, uint64_t generation);
  void reconcile();
  void readAutoLink(const std::string& boxID, uint64_t token, const FoundRoom& room);

  tal::base::SerialQueue& queue_;
  Emit emit_;
  Log log_;
  RoomBrowserServices services_;
  core::BrowseControl control_;
  std::unique_ptr<platform::dnssd::Browser> browser_;
  std::unique_ptr<platform::netif::PathMonitor> pathMonitor_;
  std::vector<FoundRoom> sightings_;
  std::map<std::string, FoundRoom> rooms_;
  const std::shared_ptr<core::AutoLinkLedger> autoLinks_ = std::make_shared<core::AutoLinkLedger>();
  std::shared_ptr<tal::base::SerialQueue> infoQueue_;
};

// The live services: Avahi, rtnetlink, sysfs, and the pinned HTTPS box-info read.
RoomBrowserServices liveRoomBrowserServices();

}  // namespace pontiq::app
