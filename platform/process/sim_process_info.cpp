#include "platform/process/sim_process_info.h"

namespace platform::process {

void SimProcessInfo::add(int32_t pid, Entry entry) {
  std::lock_guard lock(mu_);
  table_[pid] = std::move(entry);
}

void SimProcessInfo::setResponsible(int32_t pid, int32_t responsible) {
  std::lock_guard lock(mu_);
  responsible_[pid] = responsible;
}

void SimProcessInfo::setResponsibleLookupAvailable(bool available) {
  std::lock_guard lock(mu_);
  lookupAvailable_ = available;
}

size_t SimProcessInfo::responsibleQueries() const {
  std::lock_guard lock(mu_);
  return responsibleQueries_;
}

std::optional<int32_t> SimProcessInfo::responsiblePid(int32_t pid) {
  std::lock_guard lock(mu_);
  ++responsibleQueries_;
  if (!lookupAvailable_) return std::nullopt;
  const auto it = responsible_.find(pid);
  return it == responsible_.end() ? 0 : it->second;
}

std::optional<int32_t> SimProcessInfo::parentPid(int32_t pid) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(pid);
  if (it == table_.end()) return std::nullopt;
  return it->second.parent;
}

std::string SimProcessInfo::executablePath(int32_t pid) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(pid);
  return it == table_.end() ? std::string{} : it->second.executablePath;
}

std::string SimProcessInfo::name(int32_t pid) {
  std::lock_guard lock(mu_);
  const auto it = table_.find(pid);
  return it == table_.end() ? std::string{} : it->second.name;
}

}  // namespace platform::process
