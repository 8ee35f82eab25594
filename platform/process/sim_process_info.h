#pragma once
// Scripted process table for tests.

#include <map>
#include <mutex>

#include "platform/process/process_info.h"

namespace platform::process {

class SimProcessInfo final : public ProcessInfoSource {
 public:
  struct Entry {
    int32_t parent = 0;
    std::string executablePath;
    std::string name;
  };
  void add(int32_t pid, Entry entry);
  // Scripts the responsible-process answer for a pid; without one the answer is 0 (none).
  void setResponsible(int32_t pid, int32_t responsible);
  // A system without the responsible-process lookup answers nothing at all.
  void setResponsibleLookupAvailable(bool available);
  size_t responsibleQueries() const;

  std::optional<int32_t> responsiblePid(int32_t pid) override;
  std::optional<int32_t> parentPid(int32_t pid) override;
  std::string executablePath(int32_t pid) override;
  std::string name(int32_t pid) override;

 private:
  mutable std::mutex mu_;
  std::map<int32_t, Entry> table_;
  std::map<int32_t, int32_t> responsible_;
  bool lookupAvailable_ = true;
  size_t responsibleQueries_ = 0;
};

}  // namespace platform::process
