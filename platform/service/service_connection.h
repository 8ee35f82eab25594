#pragma once
// A connection to a privileged helper service: connect by service name targeting a queue, require
// something of the peer, send one request and get its reply (a JSON object and at most one
// shared-memory handle) on that queue. Handlers and replies run on the target queue only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tal::base {
class SerialQueue;
}

namespace platform::service {

enum class ServiceError {
  interrupted,  // the peer went away after the connection was made
  invalid,      // no such service, or it refused the connection
  signature,    // the peer failed the requirement
  other,
};

// "interrupted", "invalid", "signature", "error".
std::string_view describe(ServiceError error);

// A mapping of shared memory: `size` bytes at `address`, released with munmap by its owner.
struct SharedMapping {
  void* address = nullptr;
  size_t size = 0;
};

// A shared-memory object received from the service.
class SharedMemory {
 public:
  virtual ~SharedMemory() = default;
  // Maps the whole object shared, read-write. Nothing when the system refuses; size 0 for an
  // empty object (nothing mapped then).
  virtual std::optional<SharedMapping> map() = 0;
};

struct ServiceMessage {
  // Whatever the peer sent; a discarded value when it was not JSON at all.
  nlohmann::json body;
  std::shared_ptr<SharedMemory> memory;
};

using ServiceReply = std::variant<ServiceMessage, ServiceError>;

class ServiceConnection {
 public:
  virtual ~ServiceConnection() = default;
  // Sets what the peer must satisfy before anything is sent to it. False when the text is refused.
  virtual bool setPeerRequirement(std::string_view requirement) = 0;
  // Called on the target queue for each error of the connection.
  virtual void setErrorHandler(std::function<void(ServiceError)> handler) = 0;
  // Starts connecting; errors and replies arrive on the target queue from now on.
  virtual void activate() = 0;
  // Sends one request; `reply` runs once on the target queue with the answer or the error.
  virtual void send(nlohmann::json request, std::function<void(ServiceReply)> reply) = 0;
  // Ends the connection: nothing is delivered afterwards. Idempotent; any thread.
  virtual void cancel() = 0;
};

class ServiceConnector {
 public:
  virtual ~ServiceConnector() = default;
  // A connection, not yet active, to the service `name` that delivers on `queue`.
  virtual std::shared_ptr<ServiceConnection> connect(std::string_view name, tal::base::SerialQueue& queue) = 0;
};

}  // namespace platform::service
