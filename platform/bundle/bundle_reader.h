#pragma once
// Application bundles: a folder whose information dictionary names the application (display name,
// name, identifier). Linux desktops have no such bundles, so the system reader finds none; the
// scripted reader lets code that names applications by their bundle be exercised.

#include <map>
#include <optional>
#include <string>

namespace platform::bundle {

struct Bundle {
  std::optional<std::string> bundleIdentifier;
  // The information dictionary's text values; nothing when the bundle has no dictionary.
  std::optional<std::map<std::string, std::string>> infoDictionary;
};

class BundleReader {
 public:
  virtual ~BundleReader() = default;
  // The bundle at `path`, or nothing when none can be opened there.
  virtual std::optional<Bundle> open(const std::string& path) = 0;
};

// This platform's reader: no folder is an application bundle.
class SystemBundleReader final : public BundleReader {
 public:
  std::optional<Bundle> open(const std::string&) override { return std::nullopt; }
};

// Bundles by path, for tests.
class SimBundleReader final : public BundleReader {
 public:
  std::map<std::string, Bundle> bundles;
  std::optional<Bundle> open(const std::string& path) override {
    const auto it = bundles.find(path);
    if (it == bundles.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace platform::bundle
