#pragma once
// The operating system's privacy consent store, as the capture-permission check needs it: read a
// service's consent state without asking, or ask the user and hear the answer later.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace platform::privacy {

class ConsentService {
 public:
  virtual ~ConsentService() = default;
  // The store's raw answer for `service` (0 granted, 1 denied, 2 not yet asked, anything else
  // unknown), or nothing when the store cannot be reached.
  virtual std::optional<int32_t> preflight(std::string_view service) = 0;
  // Asks the user. `completion` runs at most once, on a thread of the store's choosing, with the
  // answer. Returns false, and never runs `completion`, when the store cannot be reached.
  virtual bool request(std::string_view service, std::function<void(bool)> completion) = 0;
};

}  // namespace platform::privacy
