#include "pontiq/app/cable_contact.h"

namespace pontiq::app {

using core::RoomErrorCode;

std::vector<core::LocalIPv4> localIPv4Addresses() {
  std::vector<core::LocalIPv4> out;
  for (auto& a : platform::netif::ipv4Addresses()) out.push_back({std::move(a.interfaceName), std::move(a.address)});
  return out;
}

CableInterfaces::CableInterfaces(AddressList addresses, std::string sysRoot)
    : addresses_(addresses ? std::move(addresses) : AddressList(localIPv4Addresses)), usb_(std::move(sysRoot)) {}

std::set<std::string> CableInterfaces::current() const {
  const auto addresses = addresses_();
  std::map<std::string, core::USBDeviceIdentity> devices;
  for (const auto& a : addresses) {
    if (!core::isCableLaptopAddress(a.address) || devices.contains(a.interfaceName)) continue;
    if (const auto id = usb_.identity(a.interfaceName)) {
      devices[a.interfaceName] = core::USBDeviceIdentity{id->vendorID, id->productID, id->manufacturer};
    }
  }
  return core::cableInterfaceNames(addresses, devices);
}

CableInfoFetch::Outcome CableInfoFetch::fetch(const std::string& interfaceName, int port,
                                              const std::optional<std::string>& certSHA256, double timeout) const {
  const auto failed = [](RoomErrorCode code, std::optional<int64_t> retry = std::nullopt) {
    return Outcome{std::nullopt, {}, code, retry};
  };
  if (port < 1 || port > 65535) return failed(RoomErrorCode::badRequest);
  platform::net::HttpRequest req;
  req.method = "GET";
  req.baseURL = core::cableBoxURL(port, certSHA256.has_value());
  req.path = "/api/pontiq/info";
  req.headers = {{"Accept", "application/json"}};
  req.certSHA256 = certSHA256;
  req.timeoutSeconds = timeout;
  req.bodyLimit = kCableReplyLimit;
  req.bindInterface = interfaceName;
  req.rawReply = true;
  const auto answer = http_.exchange(req);
  if (!answer) {
    return failed(answer.error() == platform::net::HttpFailure::untrusted ? RoomErrorCode::untrusted
                                                                          : RoomErrorCode::unreachable);
  }
  const auto reply = core::parseHTTPReply(answer->body);
  if (!reply) return failed(RoomErrorCode::protocol);
  std::optional<std::string> retryAfter;
  if (const auto it = reply->headers.find("retry-after"); it != reply->headers.end()) retryAfter = it->second;
  auto result = core::parseBoxInfoResponse(reply->status, reply->body, retryAfter);
  if (!result.isOK()) return failed(result.code, result.retryAfter);
  const auto fingerprint = core::authorityFingerprint(reply->body);
  if (!fingerprint) return failed(RoomErrorCode::protocol);
  return Outcome{std::move(result.info), *fingerprint, RoomErrorCode::unreachable, std::nullopt};
}

}  // namespace pontiq::app
