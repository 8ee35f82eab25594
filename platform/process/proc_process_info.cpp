#include "platform/process/proc_process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace platform::process {
namespace {

// Reads a small /proc file whole; empty on any failure.
std::string readProcFile(int32_t pid, const char* leaf) {
  if (pid <= 0) return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  std::array<char, 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
      if (out.size() > 64 * 1024) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<int32_t> ProcProcessInfo::responsiblePid(int32_t pid) {
  const auto parent = parentPid(pid);
  return parent ? *parent : 0;
}

std::optional<int32_t> ProcProcessInfo::parentPid(int32_t pid) {
  // The name field may hold spaces and parentheses; the fields after the last ')' are fixed:
  // state, then the parent's pid.
  const std::string stat = readProcFile(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  size_t i = 0;
  auto skipSpaces = [&] {
    while (i < rest.size() && rest[i] == ' ') ++i;
  };
  skipSpaces();
  while (i < rest.size() && rest[i] != ' ') ++i;  // state
  skipSpaces();
  int64_t value = 0;
  bool any = false;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && value < INT32_MAX) {
    value = value * 10 + (rest[i] - '0');
    any = true;
    ++i;
  }
  if (!any || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string ProcProcessInfo::executablePath(int32_t pid) {
  if (pid <= 0) return {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ProcProcessInfo::name(int32_t pid) {
  std::string comm = readProcFile(pid, "comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace platform::process
