#pragma once
// Service connections over Unix sequenced-packet sockets: the service listens at a fixed path in
// the system's runtime directory named after the service; one JSON object per message; shared
// memory travels as a sealed memory file passed with the message. Before anything is sent, the
// peer must be the installed service: a process of the expected user running the expected
// executable, which only its owner can write.

#include <sys/types.h>

#include <string>

#include "platform/service/service_connection.h"

namespace platform::service {

struct PeerPolicy {
  uid_t uid = 0;              // the peer process's user
  std::string executable;     // the peer's executable, as installed
  uid_t executableOwner = 0;  // who must own that file (and be the only one who may write it)
};

class UnixServiceConnector final : public ServiceConnector {
 public:
  struct Options {
    std::string runtimeDirectory;  // the service `name` listens at runtimeDirectory/name
    PeerPolicy peer;
  };
  explicit UnixServiceConnector(Options options) : options_(std::move(options)) {}
  std::shared_ptr<ServiceConnection> connect(std::string_view name, tal::base::SerialQueue& queue) override;

 private:
  Options options_;
};

// Where system services listen (a build setting).
std::string systemRuntimeDirectory();

// True when the process at the other end of the connected socket `fd` satisfies `policy`.
bool peerSatisfies(int fd, const PeerPolicy& policy);

}  // namespace platform::service
