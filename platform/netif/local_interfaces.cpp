#include "platform/netif/local_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::netif {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readLine(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  return line;
}

// sysfs writes the USB numbers as four hexadecimal digits.
std::optional<int64_t> readHex(const fs::path& p) {
  const auto line = readLine(p);
  if (!line || line->empty() || line->size() > 8) return std::nullopt;
  int64_t v = 0;
  for (char c : *line) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::vector<IPv4Address> ipv4Addresses() {
  std::vector<IPv4Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0 || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back({a->ifa_name, text});
  }
  freeifaddrs(list);
  return out;
}

std::optional<UsbIdentity> UsbIdentityReader::identity(const std::string& interfaceName) const {
  // The name comes from the system's list, but it still must not walk out of the class folder.
  if (!isPlainName(interfaceName)) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::canonical(fs::path(root_) / "class" / "net" / interfaceName / "device", ec);
  if (ec) return std::nullopt;
  const fs::path top = fs::canonical(root_, ec);
  if (ec) return std::nullopt;
  for (int step = 0; step <= kMaxSteps; ++step) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
      const auto vendor = readHex(dir / "idVendor");
      const auto product = readHex(dir / "idProduct");
      if (!vendor || !product) return std::nullopt;
      return UsbIdentity{*vendor, *product, readLine(dir / "manufacturer")};
    }
    if (dir == top || !dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace platform::netif
