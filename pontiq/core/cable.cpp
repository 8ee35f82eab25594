#include "pontiq/core/cable.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace pontiq::core {
namespace {

std::string canonical(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || out == nullptr) return std::string(s);  // ill-formed: compare the bytes as they are
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

template <typename Map>
std::vector<std::string> sortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return boxIDLess(a, b); });
  return keys;
}

}  // namespace

bool boxIDLess(std::string_view a, std::string_view b) {
  const std::string ca = canonical(a);
  const std::string cb = canonical(b);
  if (ca != cb) return ca < cb;
  return a < b;  // equivalent ids still need a strict order between distinct byte strings
}

bool isCableLaptopAddress(std::string_view address) {
  constexpr int want[4] = {10, 123, 123, 124};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = address.find('.', start);
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    const std::string_view piece = address.substr(start, i < 3 ? dot - start : std::string_view::npos);
    if (piece.empty() || piece.size() > 3) return false;
    if (piece.size() > 1 && piece.front() == '0') return false;
    int v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || v != want[i]) return false;
    start = dot + 1;
  }
  return true;
}

bool isRoomTableLink(const USBDeviceIdentity& id) {
  return id.vendorID == roomTableUSBVendorID && id.productID == roomTableUSBProductID && id.manufacturer &&
         *id.manufacturer == roomTableUSBManufacturer;
}

std::set<std::string> cableInterfaceNames(const std::vector<LocalIPv4>& in,
                                          const std::map<std::string, USBDeviceIdentity>& usbDevices) {
  std::set<std::string> out;
  for (const auto& a : in) {
    if (!isCableLaptopAddress(a.address)) continue;
    const auto it = usbDevices.find(a.interfaceName);
    if (it != usbDevices.end() && isRoomTableLink(it->second)) out.insert(a.interfaceName);
  }
  return out;
}

std::string cableBoxURL(int port, bool https) {
  return fmt::format("{}://{}:{}", https ? "https" : "http", cableBoxAddress, port);
}

std::map<std::string, SightingChoice> chooseSightings(const std::vector<RoomSighting>& sightings,
                                                      const std::set<std::string>& cableInterfaces) {
  std::map<std::string, SightingChoice> out;
  for (size_t i = 0; i < sightings.size(); ++i) {
    const auto& s = sightings[i];
    const bool cable = s.interfaceName && cableInterfaces.contains(*s.interfaceName);
    const SightingChoice choice{static_cast<int64_t>(i), cable};
    const auto [it, inserted] = out.emplace(s.boxID, choice);
    if (!inserted && !it->second.cable && cable) it->second = choice;
  }
  return out;
}

std::vector<RoomEvent> browseChanges(const std::map<std::string, RoomSeen>& previous,
                                     const std::map<std::string, RoomSeen>& next) {
  std::vector<RoomEvent> out;
  for (const auto& id : sortedKeys(previous)) {
    if (!next.contains(id)) out.emplace_back(events::Lost{id});
  }
  for (const auto& id : sortedKeys(next)) {
    const RoomSeen& n = next.at(id);
    const auto p = previous.find(id);
    if (p != previous.end() && p->second == n) continue;
    out.emplace_back(events::Found{id, n.advert.room, n.advert.https(), n.cable, n.autoLink});
  }
  return out;
}

}  // namespace pontiq::core
