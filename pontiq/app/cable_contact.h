#pragma once
// The USB cable road to a box: which local interfaces lead to a box's USB device, and the box's
// info read over that cable with one HTTP/1.1 exchange bound to the interface (TLS pinned to the
// advertised certificate when the box announced one).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/http_exchange.h"
#include "platform/netif/local_interfaces.h"
#include "pontiq/core/box_info.h"
#include "pontiq/core/cable.h"

namespace pontiq::app {

inline constexpr size_t kCableReplyLimit = 65536;

class CableInterfaces {
 public:
  using AddressList = std::function<std::vector<core::LocalIPv4>()>;
  // The machine's own addresses and sysfs, unless a test says otherwise.
  explicit CableInterfaces(AddressList addresses = {}, std::string sysRoot = "/sys");
  std::set<std::string> current() const;

 private:
  AddressList addresses_;
  platform::netif::UsbIdentityReader usb_;
};

// The machine's IPv4 addresses in the model's terms.
std::vector<core::LocalIPv4> localIPv4Addresses();

class CableInfoFetch {
 public:
  struct Outcome {
    std::optional<core::BoxInfo> info;  // success, with the fingerprint
    std::string fingerprint;
    core::RoomErrorCode code = core::RoomErrorCode::unreachable;
    std::optional<int64_t> retryAfter;
    bool ok() const { return info.has_value(); }
    bool operator==(const Outcome&) const = default;
  };

  explicit CableInfoFetch(platform::net::HttpClient& http) : http_(http) {}
  Outcome fetch(const std::string& interfaceName, int port, const std::optional<std::string>& certSHA256,
                double timeout) const;

 private:
  platform::net::HttpClient& http_;
};

}  // namespace pontiq::app
