#pragma once
// The handlers a display backend calls when the displays change; called outside the lock, so a
// handler may add or remove observers.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace platform::display {

class DisplayChangeObservers {
 public:
  uint64_t add(std::function<void()> handler) {
    std::lock_guard lock(mu_);
    handlers_.emplace(next_, std::move(handler));
    return next_++;
  }
  void remove(uint64_t token) {
    std::lock_guard lock(mu_);
    handlers_.erase(token);
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return handlers_.size();
  }
  void notify() const {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mu_);
      for (const auto& [token, h] : handlers_) calls.push_back(h);
    }
    for (const auto& h : calls) h();
  }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::function<void()>> handlers_;
  uint64_t next_ = 1;
};

}  // namespace platform::display
