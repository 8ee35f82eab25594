#pragma once
// A scripted workspace for tests: a list of applications, which one is frontmost, and whether
// activation requests are accepted. Records every request made of it.

#include <vector>

#include "platform/workspace/workspace.h"

namespace platform::workspace {

class SimWorkspace final : public Workspace {
 public:
  struct Request {
    int32_t pid;
    std::optional<int32_t> onBehalfOf;
    bool operator==(const Request&) const = default;
  };

  std::vector<RunningApplication> applications;
  std::optional<int32_t> frontmostPid;
  bool acceptsActivationFromApplication = true;
  bool acceptsActivation = true;
  std::vector<Request> requests;

  std::optional<RunningApplication> frontmostApplication() override;
  std::optional<RunningApplication> runningApplication(int32_t pid) override;
  std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) override;
  bool activateFromApplication(int32_t pid, const RunningApplication& source) override;
  bool activate(int32_t pid) override;
};

}  // namespace platform::workspace
