#include "screensaver/core/config_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tal::screensaver {

std::optional<std::string> ConfigFile::realHomeDirectory() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 4096;
  if (size > 1'048'576) return std::nullopt;
  for (;;) {
    std::vector<char> buffer(size, 0);
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      if (size > 524'288) return std::nullopt;
      size *= 2;
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return std::nullopt;
    std::string home(result->pw_dir);
    if (!home.starts_with('/')) return std::nullopt;
    return home;
  }
}

std::optional<std::string> ConfigFile::url(std::string_view home) {
  if (!home.starts_with('/') || home.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path(home);
  if (!path.ends_with('/')) path += '/';
  path += kPathInHome;
  return path;
}

std::expected<std::string, ConfigProblem> ConfigFile::read(const std::string& path, size_t maximumBytes,
                                                           ReadCall readCall) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno == ENOENT ? ConfigProblem::missing() : ConfigProblem::unreadable());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ConfigProblem::unreadable());
  if ((st.st_mode & S_IFMT) != S_IFREG) return std::unexpected(ConfigProblem::unreadable());
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maximumBytes) {
    return std::unexpected(ConfigProblem::unreadable());
  }
  std::string bytes;
  char buffer[4096];
  while (bytes.size() <= maximumBytes) {
    const ssize_t n = readCall(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ConfigProblem::unreadable());
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  // The file grew after fstat.
  return std::unexpected(ConfigProblem::unreadable());
}

namespace {
std::expected<std::string, ConfigProblem> readDocument(const std::optional<std::string>& home) {
  if (!home) return std::unexpected(ConfigProblem::unreadable());
  const auto path = ConfigFile::url(*home);
  if (!path) return std::unexpected(ConfigProblem::unreadable());
  return ConfigFile::read(*path, ConfigFile::kMaximumBytes);
}
}  // namespace

std::expected<SaverConfig, ConfigProblem> ConfigFile::load(const std::optional<std::string>& home) {
  auto bytes = readDocument(home);
  if (!bytes) return std::unexpected(bytes.error());
  return SaverConfig::decode(*bytes);
}

std::optional<Origin> ConfigFile::declaredOrigin(const std::optional<std::string>& home) {
  const auto bytes = readDocument(home);
  if (!bytes) return std::nullopt;
  return SaverConfig::declaredOrigin(*bytes);
}

bool ConfigFile::asksForDemo(const std::optional<std::string>& home) {
  const auto bytes = readDocument(home);
  return bytes && SaverConfig::asksForDemo(*bytes);
}

}  // namespace tal::screensaver
