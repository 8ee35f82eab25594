#pragma once
// What the kernel tells about other processes: parent, executable path, short name, and the
// process the system holds responsible for another one.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::process {

class ProcessInfoSource {
 public:
  virtual ~ProcessInfoSource() = default;
  // The process held responsible for `pid` (its consent is the one that counts), or nothing when
  // this system has no way to ask. A non-positive answer means "none".
  virtual std::optional<int32_t> responsiblePid(int32_t pid) = 0;
  virtual std::optional<int32_t> parentPid(int32_t pid) = 0;
  // The executable's path as the kernel reports it (at most 4096 bytes); empty when unknown.
  virtual std::string executablePath(int32_t pid) = 0;
  // The kernel's short name of the process; empty when unknown.
  virtual std::string name(int32_t pid) = 0;
};

}  // namespace platform::process
