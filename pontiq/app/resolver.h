#pragma once
// Turns a sighted room box into the host and port of its HTTPS service with one DNS-SD resolve,
// blocking the caller (a link, chirp or auto-link queue) for at most the given time.

#include <optional>
#include <string>

#include "platform/dnssd/service_discovery.h"
#include "pontiq/app/found_room.h"

namespace pontiq::app {

inline constexpr double kResolveTimeoutSeconds = 5;

class ServiceResolver {
 public:
  struct Target {
    std::string host;  // as DNS-SD reports it, final dot included
    int port = 0;      // host byte order
    bool operator==(const Target&) const = default;
  };

  explicit ServiceResolver(platform::dnssd::ServiceDiscovery& dnssd) : dnssd_(dnssd) {}
  // Only the first answer counts, and only when it came in time, without error, with a usable host
  // and port. No answer can arrive after the call returns.
  std::optional<Target> resolve(const FoundRoom& room, double timeoutSeconds) const;

 private:
  platform::dnssd::ServiceDiscovery& dnssd_;
};

}  // namespace pontiq::app
