#pragma once
// A private mDNS responder for tests, inside a private network and mount namespace (see
// platform/netif/testing): tmpfs over the daemons' run folders, a system bus of our own and
// avahi-daemon on loopback only. Services are published with avahi-publish.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/netif/testing/private_namespace.h"

namespace platform::dnssd::testing {

class AvahiDaemon {
 public:
  // Nothing, with the reason, when a component cannot start.
  static std::unique_ptr<AvahiDaemon> start(std::string* why);
  ~AvahiDaemon();

  // Publishes a service on this host until withdrawn; nothing when the daemon did not confirm it.
  std::unique_ptr<netif::testing::Process> publish(const std::string& name, const std::string& type, int port,
                                                   const std::vector<std::string>& txt);
  // Stops the responder alone (the bus stays), and starts it again.
  void stopResponder();
  bool startResponder(std::string* why);

 private:
  AvahiDaemon() = default;
  std::string dir_;
  std::unique_ptr<netif::testing::Process> bus_;
  std::unique_ptr<netif::testing::Process> avahi_;
};

}  // namespace platform::dnssd::testing
