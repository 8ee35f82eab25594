#include "platform/privacy/sim_permission_probe.h"

namespace platform::privacy {

void SimPermissionProbe::setGranted(Permission p, bool granted) {
  std::lock_guard lock(mu_);
  granted_[p] = granted;
}

void SimPermissionProbe::setPromptAnswer(Permission p, std::optional<bool> grant) {
  std::lock_guard lock(mu_);
  if (grant) {
    answers_[p] = *grant;
  } else {
    answers_.erase(p);
  }
}

int SimPermissionProbe::preflightCount(Permission p) const {
  std::lock_guard lock(mu_);
  const auto it = preflights_.find(p);
  return it == preflights_.end() ? 0 : it->second;
}

int SimPermissionProbe::promptCount(Permission p) const {
  std::lock_guard lock(mu_);
  const auto it = prompts_.find(p);
  return it == prompts_.end() ? 0 : it->second;
}

bool SimPermissionProbe::preflight(Permission p) const {
  std::lock_guard lock(mu_);
  ++preflights_[p];
  const auto it = granted_.find(p);
  return it != granted_.end() && it->second;
}

bool SimPermissionProbe::request(Permission p) {
  std::lock_guard lock(mu_);
  ++prompts_[p];
  if (const auto a = answers_.find(p); a != answers_.end()) granted_[p] = a->second;
  const auto it = granted_.find(p);
  return it != granted_.end() && it->second;
}

}  // namespace platform::privacy
