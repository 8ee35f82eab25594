#pragma once
// The consent answer on a machine whose sound server has no per-application consent for
// recording the output mix: granted when a server accepts a connection, nothing when none answers.
// There is no way to ask the user.

#include <optional>
#include <string>

#include "platform/privacy/consent_service.h"

namespace platform::privacy {

class PulseConsentService final : public ConsentService {
 public:
  // `server` as libpulse takes it; by default libpulse picks one. A preflight waits at most
  // `timeoutNanos` for the server.
  explicit PulseConsentService(std::optional<std::string> server = std::nullopt, int64_t timeoutNanos = 2'000'000'000);

  std::optional<int32_t> preflight(std::string_view service) override;
  bool request(std::string_view service, std::function<void(bool)> completion) override;

 private:
  std::optional<std::string> server_;
  int64_t timeoutNanos_;
};

}  // namespace platform::privacy
