#pragma once
// A box reachable over its USB cable (a point-to-point IPv4 link with fixed addresses) as well as
// over the local network is often seen twice. These rules say which local interfaces are the
// box's cable, the box's URL over it, which sighting of a box to use (the cable first), and which
// found and lost events follow from one set of visible boxes to the next.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pontiq/core/advert.h"
#include "pontiq/core/events.h"

namespace pontiq::core {

inline constexpr std::string_view cableBoxAddress = "10.123.123.123";
inline constexpr int64_t roomTableUSBVendorID = 0x1D6B;
inline constexpr int64_t roomTableUSBProductID = 0x0104;
inline constexpr std::string_view roomTableUSBManufacturer = "Talvane";

struct LocalIPv4 {
  std::string interfaceName;
  std::string address;
  bool operator==(const LocalIPv4&) const = default;
};

struct USBDeviceIdentity {
  int64_t vendorID = 0;
  int64_t productID = 0;
  std::optional<std::string> manufacturer;
  bool operator==(const USBDeviceIdentity&) const = default;
};

struct RoomSighting {
  std::string boxID;
  std::optional<std::string> interfaceName;
  bool operator==(const RoomSighting&) const = default;
};

struct SightingChoice {
  int64_t index = 0;
  bool cable = false;
  bool operator==(const SightingChoice&) const = default;
};

struct RoomSeen {
  RoomAdvert advert;
  bool cable = false;
  bool autoLink = false;
  bool operator==(const RoomSeen&) const = default;
};

// Strict dotted quad: exactly 10.123.123.124, no leading zeros, nothing around it.
bool isCableLaptopAddress(std::string_view address);
bool isRoomTableLink(const USBDeviceIdentity& identity);
// Interfaces that carry the laptop's cable address and lead to the box's USB device: both on the
// same interface.
std::set<std::string> cableInterfaceNames(const std::vector<LocalIPv4>& in,
                                          const std::map<std::string, USBDeviceIdentity>& usbDevices);
std::string cableBoxURL(int port, bool https);
// One sighting per box: its first on the cable when it has one, else its first.
std::map<std::string, SightingChoice> chooseSightings(const std::vector<RoomSighting>& sightings,
                                                      const std::set<std::string>& cableInterfaces);
// Losses first, then arrivals and changes, each in ascending box-id order.
std::vector<RoomEvent> browseChanges(const std::map<std::string, RoomSeen>& previous,
                                     const std::map<std::string, RoomSeen>& next);

// Box ids as Unicode texts: canonically equivalent ids sort together, ASCII ids by byte value.
bool boxIDLess(std::string_view a, std::string_view b);

}  // namespace pontiq::core
