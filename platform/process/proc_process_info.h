#pragma once
// Process information from /proc. Linux has no notion of a responsible process; the process that
// started the program (its parent) stands in, as the parent application normally holds consent.

#include "platform/process/process_info.h"

namespace platform::process {

class ProcProcessInfo final : public ProcessInfoSource {
 public:
  std::optional<int32_t> responsiblePid(int32_t pid) override;
  std::optional<int32_t> parentPid(int32_t pid) override;
  std::string executablePath(int32_t pid) override;
  std::string name(int32_t pid) override;
};

}  // namespace platform::process
