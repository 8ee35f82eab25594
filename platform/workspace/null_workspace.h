#pragma once
// The workspace where no desktop can be reached: no frontmost application, no running ones.

#include "platform/workspace/workspace.h"

namespace platform::workspace {

class NullWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  std::optional<RunningApplication> runningApplication(int32_t) override { return std::nullopt; }
  std::vector<RunningApplication> runningApplications(const std::string&) override { return {}; }
  bool activateFromApplication(int32_t, const RunningApplication&) override { return false; }
  bool activate(int32_t) override { return false; }
};

}  // namespace platform::workspace
