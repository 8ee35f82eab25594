#pragma once
// The desktop's running applications: which one has the keyboard, and asking one to come to the
// front. Stands in for the platform's workspace service.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::workspace {

struct RunningApplication {
  int32_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  bool terminated = false;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The application that has the keyboard now, if any.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // The running application with that process identifier, if any.
  virtual std::optional<RunningApplication> runningApplication(int32_t pid) = 0;
  // The running applications with that bundle identifier, one per process, in the order the
  // desktop lists them.
  virtual std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) = 0;
  // Asks the application to come to the front on behalf of another one; true when the request
  // was accepted (not that the application is frontmost yet).
  virtual bool activateFromApplication(int32_t pid, const RunningApplication& source) = 0;
  // Asks the application to come to the front by itself; true when the request was accepted.
  virtual bool activate(int32_t pid) = 0;
};

}  // namespace platform::workspace
