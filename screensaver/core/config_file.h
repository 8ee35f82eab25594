#pragma once
// Finds and reads the saver's configuration document under the real user's home directory, with
// a bounded read that refuses symbolic links and anything but a regular file. Nothing is cached:
// every call reads the file anew.

#include <unistd.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "screensaver/core/saver_config.h"

namespace tal::screensaver {

struct ConfigFile {
  static constexpr std::string_view kPathInHome = "Library/Application Support/Talvane/ScreenSaver/config.json";
  static constexpr size_t kMaximumBytes = 65536;

  // The real user's home directory from the user database (never the environment).
  static std::optional<std::string> realHomeDirectory();
  // The document's path under `home`, or nothing when home is not absolute or holds a NUL byte.
  static std::optional<std::string> url(std::string_view home);
  // The system read call, replaceable so tests can interrupt it or make the file grow.
  using ReadCall = ssize_t (*)(int fd, void* buffer, size_t count);
  static std::expected<std::string, ConfigProblem> read(const std::string& path, size_t maximumBytes,
                                                        ReadCall readCall = &::read);
  static std::expected<SaverConfig, ConfigProblem> load(const std::optional<std::string>& home);
  static std::optional<Origin> declaredOrigin(const std::optional<std::string>& home);
  static bool asksForDemo(const std::optional<std::string>& home);
};

}  // namespace tal::screensaver
