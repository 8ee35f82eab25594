#pragma once
// The machine's network interfaces as the helper needs them: the IPv4 addresses of interfaces that
// are up, and the USB device behind an interface (read from sysfs, whose root tests can move).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::netif {

struct IPv4Address {
  std::string interfaceName;
  std::string address;  // dotted quad
  bool operator==(const IPv4Address&) const = default;
};

// In the order the system lists interface addresses; one entry per address.
std::vector<IPv4Address> ipv4Addresses();

struct UsbIdentity {
  int64_t vendorID = 0;
  int64_t productID = 0;
  std::optional<std::string> manufacturer;
  bool operator==(const UsbIdentity&) const = default;
};

// Reads `<root>/class/net/<name>/device` and walks up to the USB device that carries it.
class UsbIdentityReader {
 public:
  static constexpr int kMaxSteps = 16;
  explicit UsbIdentityReader(std::string sysRoot = "/sys") : root_(std::move(sysRoot)) {}
  // Nothing when the interface has no USB device behind it or its numbers cannot be read.
  std::optional<UsbIdentity> identity(const std::string& interfaceName) const;

 private:
  std::string root_;
};

}  // namespace platform::netif
