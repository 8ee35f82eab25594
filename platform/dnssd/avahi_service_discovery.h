#pragma once
// The Linux backend on libavahi-client: each browser and each resolve runs its own client on a
// threaded poll and hops every callback to the caller's queue. A missing daemon is a wait (the
// browser reconnects when it appears); Avahi's errors are reported as DNS-SD errors by their number.

#include "platform/dnssd/service_discovery.h"

namespace platform::dnssd {

class AvahiServiceDiscovery final : public ServiceDiscovery {
 public:
  std::unique_ptr<Browser> browse(const std::string& type, const std::string& domain, tal::base::SerialQueue& queue,
                                  StateHandler onState, ResultsHandler onResults) override;
  std::variant<std::unique_ptr<Resolve>, int32_t> resolve(uint32_t interfaceIndex, const std::string& name,
                                                          const std::string& type, const std::string& domain,
                                                          tal::base::SerialQueue& queue,
                                                          AnswerHandler onAnswer) override;
};

}  // namespace platform::dnssd
