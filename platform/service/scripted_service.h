#pragma once
// Scripted service connections for tests: each connection answers as its script says, on the
// target queue (virtual time with a virtual queue), and records what its user did to it.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/service/service_connection.h"

namespace platform::service {

// Shared memory in a memory file of its own, filled by `fill` at each map(). Its mappings show
// under name() in /proc/self/maps.
class ScriptedSharedMemory final : public SharedMemory {
 public:
  explicit ScriptedSharedMemory(size_t size, std::function<void(void*, size_t)> fill = {}, bool mapFails = false);
  std::optional<SharedMapping> map() override;
  size_t maps() const { return maps_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  size_t size_;
  std::function<void(void*, size_t)> fill_;
  bool mapFails_;
  size_t maps_ = 0;
};

class ScriptedConnection final : public ServiceConnection {
 public:
  struct Script {
    bool acceptRequirement = true;
    // The answer to the request, delivered `replyDelayNanos` after it is sent; none: it stays
    // pending until reply() or fail().
    std::optional<ServiceReply> reply;
    int64_t replyDelayNanos = 0;
    // Replies and errors still arrive after cancel(), as ones already under way may.
    bool deliversAfterCancel = false;
  };

  ScriptedConnection(std::string name, tal::base::SerialQueue& queue, Script script);

  bool setPeerRequirement(std::string_view requirement) override;
  void setErrorHandler(std::function<void(ServiceError)> handler) override;
  void activate() override;
  void send(nlohmann::json request, std::function<void(ServiceReply)> reply) override;
  void cancel() override;

  // Answers the pending request now (on the queue, after what is already queued).
  void reply(ServiceReply answer);
  // Reports an error event, as when the peer goes away.
  void fail(ServiceError error);

  const std::string& name() const { return name_; }
  std::string requirement() const;
  bool activated() const;
  bool cancelled() const;
  std::vector<nlohmann::json> requests() const;

 private:
  void deliverReply(ServiceReply answer, int64_t delay);

  const std::string name_;
  tal::base::SerialQueue& queue_;
  const Script script_;
  mutable std::mutex mu_;
  std::string requirement_;
  bool activated_ = false;
  bool cancelled_ = false;
  std::vector<nlohmann::json> requests_;
  std::function<void(ServiceError)> errorHandler_;
  std::function<void(ServiceReply)> pendingReply_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ScriptedServiceConnector final : public ServiceConnector {
 public:
  // Scripts for the next connections, in order; once they run out, connections accept any
  // requirement and never answer.
  void push(ScriptedConnection::Script script);
  std::shared_ptr<ServiceConnection> connect(std::string_view name, tal::base::SerialQueue& queue) override;
  std::vector<std::shared_ptr<ScriptedConnection>> connections() const;
  std::shared_ptr<ScriptedConnection> last() const;

 private:
  mutable std::mutex mu_;
  std::deque<ScriptedConnection::Script> scripts_;
  std::vector<std::shared_ptr<ScriptedConnection>> made_;
};

}  // namespace platform::service
