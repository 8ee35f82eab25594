#pragma once
// Deterministic consent store for tests: a scripted preflight answer, and requests that wait until
// the test answers them (on the test's thread or a thread of its own).

#include <mutex>
#include <string>
#include <vector>

#include "platform/privacy/consent_service.h"

namespace platform::privacy {

class SimConsentService final : public ConsentService {
 public:
  // An unreachable store behaves as a machine without the consent framework.
  void setReachable(bool reachable);
  void setPreflightResult(int32_t result);
  // Requests made so far, answered or not.
  size_t requestCount() const;
  std::vector<std::string> requestedServices() const;
  // Runs every waiting completion with `granted` on the calling thread and forgets them.
  void answer(bool granted);
  // Answers every later request at once, on the requesting thread.
  void answerImmediately(std::optional<bool> granted);

  std::optional<int32_t> preflight(std::string_view service) override;
  bool request(std::string_view service, std::function<void(bool)> completion) override;

 private:
  mutable std::mutex mu_;
  bool reachable_ = true;
  int32_t preflightResult_ = 2;
  std::optional<bool> immediate_;
  std::vector<std::string> requested_;
  std::vector<std::function<void(bool)>> waiting_;
};

}  // namespace platform::privacy
