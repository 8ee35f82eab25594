#include "platform/netif/path_monitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace platform::netif {
namespace {

void post(tal::base::SerialQueue& q, const std::shared_ptr<std::atomic<bool>>& alive, const std::function<void()>& fn) {
  q.async([alive, fn] {
    if (alive->load()) fn();
  });
}

class NetlinkMonitor final : public PathMonitor {
 public:
  NetlinkMonitor(tal::base::SerialQueue& queue, std::function<void()> onChange)
      : queue_(queue), onChange_(std::move(onChange)) {}
  ~NetlinkMonitor() override { cancel(); }

  void start() {
    post(queue_, alive_, onChange_);  // the path as it is now
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return;  // no notifications: the path is read again only on the next browse
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      closeAll();
      return;
    }
    thread_ = std::thread([this] { run(); });
  }

  void cancel() override {
    alive_->store(false);
    if (thread_.joinable()) {
      const char b = 1;
      (void)!::write(stop_[1], &b, 1);
      thread_.join();
    }
    closeAll();
  }

 private:
  void run() {
    char buf[8192];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      bool changed = false;
      // Drain the burst, then report it once.
      for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          changed = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS: notifications were lost, which is a change as well.
        if (n < 0 && errno == ENOBUFS) changed = true;
        break;
      }
      if (changed) post(queue_, alive_, onChange_);
    }
  }

  void closeAll() {
    for (int* fd : {&fd_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  tal::base::SerialQueue& queue_;
  const std::function<void()> onChange_;
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PathMonitor> NetlinkPathMonitors::start(tal::base::SerialQueue& queue, std::function<void()> onChange) {
  auto m = std::make_unique<NetlinkMonitor>(queue, std::move(onChange));
  m->start();
  return m;
}

struct SimPathMonitors::Shared {
  struct Live {
    tal::base::SerialQueue* queue;
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> onChange;
  };
  mutable std::mutex mu;
  std::map<uint64_t, Live> live;
  uint64_t next = 0;
};

namespace {
class SimMonitor final : public PathMonitor {
 public:
  SimMonitor(std::shared_ptr<SimPathMonitors::Shared> s, uint64_t id, std::shared_ptr<std::atomic<bool>> alive)
      : shared_(std::move(s)), id_(id), alive_(std::move(alive)) {}
  ~SimMonitor() override { cancel(); }
  void cancel() override {
    if (!alive_->exchange(false)) return;
    std::lock_guard lock(shared_->mu);
    shared_->live.erase(id_);
  }

 private:
  std::shared_ptr<SimPathMonitors::Shared> shared_;
  uint64_t id_;
  std::shared_ptr<std::atomic<bool>> alive_;
};
}  // namespace

SimPathMonitors::SimPathMonitors() : shared_(std::make_shared<Shared>()) {}
SimPathMonitors::~SimPathMonitors() = default;

std::unique_ptr<PathMonitor> SimPathMonitors::start(tal::base::SerialQueue& queue, std::function<void()> onChange) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::lock_guard lock(shared_->mu);
  const uint64_t id = ++shared_->next;
  shared_->live[id] = Shared::Live{&queue, alive, onChange};
  post(queue, alive, onChange);
  return std::make_unique<SimMonitor>(shared_, id, alive);
}

void SimPathMonitors::change() {
  std::lock_guard lock(shared_->mu);
  for (auto& [id, m] : shared_->live) post(*m.queue, m.alive, m.onChange);
}

size_t SimPathMonitors::live() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live.size();
}

}  // namespace platform::netif
