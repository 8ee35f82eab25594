#pragma once
// The privacy grants a recording needs, by name: read whether one is held (never prompting), or
// ask the system to prompt the user. Audio capture goes through ConsentService instead, whose
// store answers with more than yes or no, and Input Monitoring through the keyboard layer's
// InputMonitoringAccess, which tells a refusal from a question never asked.

#include <string_view>

namespace platform::privacy {

enum class Permission {
  screenRecording,
  accessibility,
};

std::string_view name(Permission p);  // "screen-recording", "accessibility"

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  // Whether the grant is held now. Never shows a prompt.
  virtual bool preflight(Permission p) const = 0;
  // Asks the system to prompt (it may not, for example after an earlier refusal) and returns
  // whether the grant is held now; the user's answer may come later.
  virtual bool request(Permission p) = 0;
};

}  // namespace platform::privacy
