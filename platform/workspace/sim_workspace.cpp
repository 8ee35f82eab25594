#include "platform/workspace/sim_workspace.h"

namespace platform::workspace {

std::optional<RunningApplication> SimWorkspace::frontmostApplication() {
  if (!frontmostPid) return std::nullopt;
  for (const auto& app : applications) {
    if (app.processIdentifier == *frontmostPid) return app;
  }
  // A frontmost process the list does not know still answers with its identifier alone.
  return RunningApplication{*frontmostPid, std::nullopt, std::nullopt, false};
}

std::optional<RunningApplication> SimWorkspace::runningApplication(int32_t pid) {
  for (const auto& app : applications) {
    if (app.processIdentifier == pid) return app;
  }
  return std::nullopt;
}

std::vector<RunningApplication> SimWorkspace::runningApplications(const std::string& bundleIdentifier) {
  std::vector<RunningApplication> out;
  for (const auto& app : applications) {
    if (app.bundleIdentifier == bundleIdentifier) out.push_back(app);
  }
  return out;
}

bool SimWorkspace::activateFromApplication(int32_t pid, const RunningApplication& source) {
  requests.push_back({pid, source.processIdentifier});
  if (acceptsActivationFromApplication) frontmostPid = pid;
  return acceptsActivationFromApplication;
}

bool SimWorkspace::activate(int32_t pid) {
  requests.push_back({pid, std::nullopt});
  if (acceptsActivation) frontmostPid = pid;
  return acceptsActivation;
}

}  // namespace platform::workspace
