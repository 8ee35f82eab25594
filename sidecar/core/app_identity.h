#pragma once
// Names the application behind a process: the outermost application bundle around its executable,
// the owner of a helper's bundle identifier, a bundle's display name and identifier, a running
// application's name, and the process's ancestry. Holds no state of its own; every answer is
// "nothing" (or false) rather than a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle/bundle_reader.h"
#include "platform/process/process_info.h"
#include "platform/workspace/workspace.h"

namespace sidecar::core {

class AppIdentity {
 public:
  AppIdentity(platform::process::ProcessInfoSource& processes, platform::workspace::Workspace& workspace,
              platform::bundle::BundleReader& bundles);

  // "/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B" -> "/Applications/A.app".
  static std::optional<std::string> outermostAppBundlePath(std::string_view executablePath);
  // "com.example.app.Helper.Renderer" -> "com.example.app"; nothing when "helper" is the first or
  // second piece.
  static std::optional<std::string> ownerBundleID(std::string_view helperBundleID);
  // Invalid UTF-8 sequences become U+FFFD.
  static std::string validUtf8(std::string_view bytes);

  std::optional<std::string> appBundleName(const std::string& path) const;
  std::optional<std::string> runningAppName(const std::string& bundleID) const;
  std::optional<std::string> appBundleID(const std::string& path) const;
  // The parent when it is 2 or above.
  std::optional<int32_t> parentPID(int32_t pid) const;
  // Whether `ancestor` is `pid` itself or one of its first `maxDepth` ancestors.
  bool isDescendant(int32_t pid, int32_t ancestor, int maxDepth) const;
  std::optional<std::string> executablePath(int32_t pid) const;
  // The kernel's short name; nothing when unknown.
  std::optional<std::string> shortName(int32_t pid) const;

  platform::workspace::Workspace& workspace() const { return workspace_; }

 private:
  platform::process::ProcessInfoSource& processes_;
  platform::workspace::Workspace& workspace_;
  platform::bundle::BundleReader& bundles_;
};

}  // namespace sidecar::core
