#include "platform/service/scripted_service.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "base/executor.h"
#include "platform/service/memfd_shared_memory.h"

namespace platform::service {

ScriptedSharedMemory::ScriptedSharedMemory(size_t size, std::function<void(void*, size_t)> fill, bool mapFails)
    : size_(size), fill_(std::move(fill)), mapFails_(mapFails) {
  static std::atomic<uint64_t> made{0};
  name_ = "scripted-shared-memory-" + std::to_string(getpid()) + "-" + std::to_string(++made);
}

std::optional<SharedMapping> ScriptedSharedMemory::map() {
  ++maps_;
  if (mapFails_) return std::nullopt;
  if (size_ == 0) return SharedMapping{};
  const int fd = createMemfd(name_, size_, false);
  if (fd < 0) return std::nullopt;
  void* address = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) return std::nullopt;
  if (fill_) fill_(address, size_);
  return SharedMapping{address, size_};
}

ScriptedConnection::ScriptedConnection(std::string name, tal::base::SerialQueue& queue, Script script)
    : name_(std::move(name)), queue_(queue), script_(std::move(script)) {}

bool ScriptedConnection::setPeerRequirement(std::string_view requirement) {
  std::lock_guard guard(mu_);
  requirement_ = std::string(requirement);
  return script_.acceptRequirement;
}

void ScriptedConnection::setErrorHandler(std::function<void(ServiceError)> handler) {
  std::lock_guard guard(mu_);
  errorHandler_ = std::move(handler);
}

void ScriptedConnection::activate() {
  std::lock_guard guard(mu_);
  activated_ = true;
}

void ScriptedConnection::send(nlohmann::json request, std::function<void(ServiceReply)> reply) {
  {
    std::lock_guard guard(mu_);
    requests_.push_back(std::move(request));
    pendingReply_ = std::move(reply);
  }
  if (script_.reply) deliverReply(*script_.reply, script_.replyDelayNanos);
}

void ScriptedConnection::reply(ServiceReply answer) {
  deliverReply(std::move(answer), 0);
}

void ScriptedConnection::deliverReply(ServiceReply answer, int64_t delay) {
  std::weak_ptr<bool> alive = alive_;
  queue_.asyncAfter(delay, [this, alive, answer = std::move(answer)]() mutable {
    if (alive.expired()) return;
    std::function<void(ServiceReply)> handler;
    {
      std::lock_guard guard(mu_);
      if (cancelled_ && !script_.deliversAfterCancel) return;
      handler.swap(pendingReply_);
    }
    if (handler) handler(std::move(answer));
  });
}

void ScriptedConnection::fail(ServiceError error) {
  std::weak_ptr<bool> alive = alive_;
  queue_.async([this, alive, error] {
    if (alive.expired()) return;
    std::function<void(ServiceError)> handler;
    std::function<void(ServiceReply)> pending;
    {
      std::lock_guard guard(mu_);
      if (cancelled_ && !script_.deliversAfterCancel) return;
      handler = errorHandler_;
      pending.swap(pendingReply_);
    }
    // As with a real service, a request still waiting gets the error too.
    if (pending) pending(error);
    if (handler) handler(error);
  });
}

void ScriptedConnection::cancel() {
  std::lock_guard guard(mu_);
  cancelled_ = true;
  if (script_.deliversAfterCancel) return;
  errorHandler_ = nullptr;
  pendingReply_ = nullptr;
}

std::string ScriptedConnection::requirement() const {
  std::lock_guard guard(mu_);
  return requirement_;
}

bool ScriptedConnection::activated() const {
  std::lock_guard guard(mu_);
  return activated_;
}

bool ScriptedConnection::cancelled() const {
  std::lock_guard guard(mu_);
  return cancelled_;
}

std::vector<nlohmann::json> ScriptedConnection::requests() const {
  std::lock_guard guard(mu_);
  return requests_;
}

void ScriptedServiceConnector::push(ScriptedConnection::Script script) {
  std::lock_guard guard(mu_);
  scripts_.push_back(std::move(script));
}

std::shared_ptr<ServiceConnection> ScriptedServiceConnector::connect(std::string_view name,
                                                                     tal::base::SerialQueue& queue) {
  std::lock_guard guard(mu_);
  ScriptedConnection::Script script;
  if (!scripts_.empty()) {
    script = std::move(scripts_.front());
    scripts_.pop_front();
  }
  auto connection = std::make_shared<ScriptedConnection>(std::string(name), queue, std::move(script));
  made_.push_back(connection);
  return connection;
}

std::vector<std::shared_ptr<ScriptedConnection>> ScriptedServiceConnector::connections() const {
  std::lock_guard guard(mu_);
  return made_;
}

std::shared_ptr<ScriptedConnection> ScriptedServiceConnector::last() const {
  std::lock_guard guard(mu_);
  return made_.empty() ? nullptr : made_.back();
}

}  // namespace platform::service
