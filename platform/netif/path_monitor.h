#pragma once
// Watches every interface for changes of links, addresses and routes. Each change (a burst counts
// once) calls the handler on the caller's queue; the first call comes right after the start, with
// the path as it is. None runs once the caller has cancelled on that queue.

#include <functional>
#include <memory>

#include "base/executor.h"

namespace platform::netif {

class PathMonitor {
 public:
  virtual ~PathMonitor() = default;
  virtual void cancel() = 0;
};

class PathMonitors {
 public:
  virtual ~PathMonitors() = default;
  virtual std::unique_ptr<PathMonitor> start(tal::base::SerialQueue& queue, std::function<void()> onChange) = 0;
};

// rtnetlink: link, IPv4/IPv6 address and route notifications.
class NetlinkPathMonitors final : public PathMonitors {
 public:
  std::unique_ptr<PathMonitor> start(tal::base::SerialQueue& queue, std::function<void()> onChange) override;
};

// Scripted: `change()` reaches every live monitor.
class SimPathMonitors final : public PathMonitors {
 public:
  SimPathMonitors();
  ~SimPathMonitors() override;
  std::unique_ptr<PathMonitor> start(tal::base::SerialQueue& queue, std::function<void()> onChange) override;
  void change();
  size_t live() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::netif
