#pragma once
// Deterministic permission probe for tests: scripted grants, an optional answer to the next
// prompts, and counts of preflights and prompts so tests can tell that nothing prompted.

#include <map>
#include <mutex>
#include <optional>

#include "platform/privacy/permission_probe.h"

namespace platform::privacy {

class SimPermissionProbe final : public PermissionProbe {
 public:
  void setGranted(Permission p, bool granted);
  // What the user answers when prompted for `p`; without an answer a prompt changes nothing.
  void setPromptAnswer(Permission p, std::optional<bool> grant);
  int preflightCount(Permission p) const;
  int promptCount(Permission p) const;

  bool preflight(Permission p) const override;
  bool request(Permission p) override;

 private:
  mutable std::mutex mu_;
  std::map<Permission, bool> granted_;
  std::map<Permission, bool> answers_;
  mutable std::map<Permission, int> preflights_;
  std::map<Permission, int> prompts_;
};

}  // namespace platform::privacy
